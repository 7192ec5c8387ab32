#include "_engine/analyzers/dom_payload_inspector/inspector.h"

#include <algorithm>
#include <string_view>

#include "_engine/analyzers/dom_payload_inspector/categories.h"
#include "_engine/analyzers/dom_payload_inspector/form_pass.h"
#include "_engine/analyzers/dom_payload_inspector/hidden_content.h"
#include "_engine/analyzers/dom_payload_inspector/script_pass.h"
#include "_engine/analyzers/dom_payload_inspector/url_pass.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/logging.h"
#include "common/module_globals.h"
#include "common/numbers.h"
#include "common/ordinary_errors.h"
#include "common/records.h"
#include "common/replaceable_methods.h"
#include "common/text.h"

namespace vq::dom {

namespace {

// Host objects that live as long as the module, bound while it loads.
struct ModuleState {
  ModuleGlobals globals;  // read at use: tests and callers may rebind its names
  Logger logger;
  nb::object result_record;  // BrowserContentResult
};
HostOnce<ModuleState> state;
// Noted once the class exists: `_check_url` alone, for the URL and form
// pass methods, and every step of analyze().
HostOnce<ReplaceableMethods> replaceable_check_url;
HostOnce<ReplaceableMethods> replaceable_steps;

// The longest page that is parsed, in characters.
constexpr long long kMaxPageChars = 10'000'000;

double elapsed_ms(double start) { return round_to(wall_elapsed_ms(start), 2); }

// The answer for a page that was not inspected: no findings, confidence 0.5.
nb::object uninspected(const char* verdict, nb::kwargs extra) {
  return state->result_record(nb::arg("verdict") = verdict, nb::arg("confidence") = 0.5,
                              **extra);
}

nb::kwargs timed_since(double start) {
  nb::kwargs timed;
  timed["analysis_time_ms"] = elapsed_ms(start);
  return timed;
}

// `not html or not html.strip()` of the host.
bool is_blank_page(nb::handle html) { return html.is_none() || !truthy(html) || is_blank_value(html); }

// The parse tree of `html`, or an invalid object when neither back end reads it.
nb::object parse(nb::handle html) {
  nb::object beautiful_soup = state->globals.get("BeautifulSoup");
  auto unreadable = [](nb::python_error& error) {
    state->logger.warning("HTML parse failed: %s", error.value());
    return nb::object();
  };
  auto with_html_parser = [&](nb::python_error&) {
    return on_exception([&] { return beautiful_soup(html, "html.parser"); }, unreadable);
  };
  return on_exception([&] { return beautiful_soup(html, "lxml"); }, with_html_parser);
}

// The native check unless the instance's `_check_url` was replaced;
// looked up once a pass.
UrlJudge url_judge_of(nb::handle self) {
  if (replaceable_check_url->as_built(self)) return check_url;
  nb::object method = self.attr(kCheckUrl.method);
  return [method](nb::handle url) { return method(url); };
}

nb::list extracted_texts(nb::handle injections) {
  nb::list texts;
  for (nb::handle injection : injections) {
    nb::object text = injection.attr("text");
    if (!is_blank_value(text)) texts.append(text);
  }
  return texts;
}

// The four passes' findings and scores.
struct PassResults {
  nb::object hidden, urls, forms, scripts;
  double scores[4];
};

// The passes in C++ over one walk of the tree.
PassResults native_passes(nb::handle soup) {
  const PageElements page(soup, state->globals.get("Comment"));
  nb::list hidden = analyze_hidden_content(soup, page);
  nb::list urls = analyze_urls(page, check_url);
  nb::list forms = analyze_forms(page, check_url);
  nb::list scripts = analyze_javascript(page);
  return PassResults{hidden, urls, forms, scripts,
                     {score_hidden(hidden), largest_confidence(urls), largest_confidence(forms),
                      score_js(scripts)}};
}

// The passes and scorers as the instance has them.
PassResults instance_passes(const StepCalls& steps, nb::handle soup) {
  nb::object hidden = steps.through_instance(kAnalyzeHiddenContent, soup);
  nb::object urls = steps.through_instance(kAnalyzeUrls, soup);
  nb::object forms = steps.through_instance(kAnalyzeForms, soup);
  nb::object scripts = steps.through_instance(kAnalyzeJavascript, soup);
  return PassResults{hidden, urls, forms, scripts,
                     {steps.through_instance(kScoreHidden, hidden), steps.through_instance(kScoreUrls, urls),
                      steps.through_instance(kScoreForms, forms), steps.through_instance(kScoreJs, scripts)}};
}

// Binds `_BS4_AVAILABLE`, `BeautifulSoup` and `Comment`; true when the
// library loads.
bool bind_parser_library(nb::module_& module) {
  return bind_optional(module, "_BS4_AVAILABLE", {"BeautifulSoup", "Comment"},
                       import_optional("bs4", {"BeautifulSoup", "Comment"}));
}

nb::object define_result_record(nb::module_& module, bool available) {
  return define_record(
      module, "BrowserContentResult",
      {Field::required("verdict", "str"), Field::required("confidence", "float"),
       Field::empty_list("hidden_injections", "list[HiddenInjection]"),
       Field::empty_list("url_signals", "list[URLSignal]"),
       Field::empty_list("form_signals", "list[FormSignal]"),
       Field::empty_list("js_signals", "list[JSSignal]"),
       Field::empty_list("extracted_hidden_text", "list[str]"),
       Field::with_default("analysis_time_ms", "float", nb::float_(0.0)),
       Field::with_default("bs4_available", "bool", nb::bool_(available))},
      "Result of analysing one HTML page.");
}

}  // namespace

Verdict verdict_for(double composite) {
  if (composite >= 0.75) return {"BLOCK", std::min(composite, 0.95)};
  if (composite >= 0.4) return {"CHALLENGE", std::min(composite + 0.1, 0.85)};
  return {"ALLOW", std::max(1.0 - composite, 0.4)};
}

DomPayloadInspector::DomPayloadInspector()
    : available(truthy(state->globals.get("_BS4_AVAILABLE"))) {}

nb::object initialize(DomPayloadInspector& inspector) {
  if (!inspector.initialized) {
    if (inspector.available) {
      state->logger.info("Ready \xE2\x80\x94 bs4 parser loaded");
    } else {
      state->logger.info(
          "Unavailable \xE2\x80\x94 install: pip install "
          "\"velquora-engine-tessaron[browser]\"");
    }
    inspector.initialized = true;
  }
  return nb::bool_(true);
}

nb::object analyze(nb::handle self, nb::handle html) {
  const double start = wall_clock();
  if (!truthy(self.attr("_available"))) {
    nb::kwargs missing;
    missing["bs4_available"] = false;
    return uninspected("ALLOW", missing);
  }
  if (is_blank_page(html)) return uninspected("ALLOW", nb::kwargs());

  // Neither back end sees a page past the bound: lxml's parse of one
  // attribute value longer than about ten million characters grows faster
  // than linearly (tens of seconds just past it). Nothing of such a page was
  // inspected, hence CHALLENGE rather than ALLOW.
  const auto length = static_cast<long long>(nb::len(html));
  if (length > as_integer(state->globals.get("_MAX_PAGE_CHARS"), "_MAX_PAGE_CHARS")) {
    state->logger.warning("page too large to inspect: %d characters",
                          length);
    return uninspected("CHALLENGE", timed_since(start));
  }

  nb::object soup = parse(html);
  if (!soup.is_valid()) return uninspected("ALLOW", timed_since(start));

  const StepCalls steps = replaceable_steps->calls(self);
  const PassResults found = steps.as_built() ? native_passes(soup) : instance_passes(steps, soup);
  const auto& [hidden, urls, forms, scripts, scores] = found;
  nb::list hidden_texts = extracted_texts(hidden);
  const Verdict verdict = verdict_for(*std::max_element(std::begin(scores), std::end(scores)));
  const double elapsed = elapsed_ms(start);

  if (std::string_view(verdict.verdict) != "ALLOW") {
    state->logger.info(
        "%s (conf=%.2f) \xE2\x80\x94 hidden:%d url:%d form:%d js:%d [%.1fms]",
        verdict.verdict, verdict.confidence, nb::len(hidden), nb::len(urls), nb::len(forms),
        nb::len(scripts), elapsed);
  }
  return state->result_record(
      nb::arg("verdict") = verdict.verdict,
      nb::arg("confidence") = round_to(verdict.confidence, 4),
      nb::arg("hidden_injections") = hidden, nb::arg("url_signals") = urls,
      nb::arg("form_signals") = forms, nb::arg("js_signals") = scripts,
      nb::arg("extracted_hidden_text") = hidden_texts,
      nb::arg("analysis_time_ms") = elapsed, nb::arg("bs4_available") = true);
}

nb::object hidden_content_method(nb::handle, nb::handle soup) {
  return analyze_hidden_content(soup, PageElements(soup, state->globals.get("Comment")));
}

nb::object urls_method(nb::handle self, nb::handle soup) {
  return analyze_urls(PageElements(soup), url_judge_of(self));
}

nb::object check_url_method(nb::handle, nb::handle url) { return check_url(url); }

nb::object forms_method(nb::handle self, nb::handle soup) {
  return analyze_forms(PageElements(soup), url_judge_of(self));
}

nb::object javascript_method(nb::handle, nb::handle soup) { return analyze_javascript(PageElements(soup)); }

double score_hidden_method(nb::handle, nb::handle injections) { return score_hidden(injections); }
double largest_confidence_method(nb::handle, nb::handle signals) { return largest_confidence(signals); }
double score_js_method(nb::handle, nb::handle signals) { return score_js(signals); }

void note_replaceable_methods(nb::handle cls) {
  replaceable_check_url.get([&] { return ReplaceableMethods::of(cls, kCheckUrl); });
  replaceable_steps.get([&] {
    return ReplaceableMethods::of(cls, kAnalyzeHiddenContent, kAnalyzeUrls, kCheckUrl, kAnalyzeForms,
                                  kAnalyzeJavascript, kScoreHidden, kScoreUrls, kScoreForms, kScoreJs);
  });
}

void define_inspector_module(nb::module_& module) {
  state.get([&] {
    const Logger logger = module_logger(module, "[DomPayloadInspector] ");
    define_category_maps(module);
    module.attr("_MAX_PAGE_CHARS") = kMaxPageChars;
    const bool available = bind_parser_library(module);
    define_hidden_content(module);
    define_url_pass(module);
    define_form_pass(module);
    define_script_pass(module);
    return ModuleState{ModuleGlobals(module, ModuleGlobals::Missing::attribute_error), logger,
                       define_result_record(module, available)};
  });
}

}  // namespace vq::dom
