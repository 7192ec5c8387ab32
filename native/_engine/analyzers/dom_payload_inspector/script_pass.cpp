/*
 * Collects the inline script sources of a walked page, reports each dangerous construct once as a
 * JSSignal, and turns a list of such signals into a score. Loading must come first: it fills
 * `tables`, from which the analysis takes its compiled patterns and its record type. Sources are
 * gathered in full before the search, and their order decides which one supplies a signal's
 * excerpt. Scoring needs none of this state; it reads only the severity of what it is handed.
 */
#include "_engine/analyzers/dom_payload_inspector/script_pass.h"

#include <algorithm>
#include <bitset>
#include <optional>
#include <string>
#include <vector>

#include "_engine/analyzers/dom_payload_inspector/page_elements.h"
#include "_engine/analyzers/dom_payload_inspector/script_scan.h"
#include "common/case_fold.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/records.h"
#include "common/regex.h"
#include "common/text.h"

namespace vq::dom {

namespace {

constexpr const char* kEventHandlers[] = {"onclick", "onload",   "onerror",   "onmouseover",
                                          "onfocus", "onblur",   "onchange",  "onsubmit",
                                          "onkeydown", "onkeyup"};

struct Severity {
  const char* word;
  double weight;
};
constexpr Severity kSeverities[] = {
    {"LOW", 0.35}, {"MEDIUM", 0.6}, {"HIGH", 0.82}, {"CRITICAL", 0.95}};
// Equal to the LOW weight, so a severity outside the table still adds to the score.
constexpr double kUnknownSeverity = 0.35;

struct Tables {
  std::vector<Regex> patterns;  // in row order
  nb::object record;            // JSSignal
};
HostOnce<Tables> tables;  // bound while the module loads

// One inline script text, event-handler value or javascript: address.
struct Source {
  nb::object text;
  // Kept across rows so that a source is folded at most once; a source the search never reaches is
  // not folded at all.
  std::optional<std::string> folded;  // for a str source, once needed

  // Where `row` may match at the earliest; 0 for a source that is no str.
  std::optional<size_t> start_for(const ScriptRow& row) {
    // Zero rather than none: no word check is possible here, so the regex search has to answer.
    if (!PyUnicode_Check(text.ptr())) return 0;
    if (!folded) folded = vq::folded(stored_text(text));
    return earliest_start(row, *folded);
  }
};

// A cheap filter ahead of ten attribute lookups per element. It may let through too much, such as
// a key `only`, but must not drop an element that has a handler, so attributes that are no dict
// pass.
bool has_handler_like_attribute(const PageElement& element) {
  if (!PyDict_Check(element.attrs.ptr())) return true;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(element.attrs.ptr(), &position, &key, &value)) {
    if (!PyUnicode_Check(key) || PyUnicode_GET_LENGTH(key) < 2) continue;
    if (PyUnicode_READ_CHAR(key, 0) == U'o' && PyUnicode_READ_CHAR(key, 1) == U'n') return true;
  }
  return false;
}

std::vector<Source> sources_of(const PageElements& page) {
  std::vector<Source> sources;
  for (const PageElement& element : page.all()) {
    if (!element.is("script")) continue;
    nb::object src = element.attribute("src");
    if (src.is_valid() && truthy(src)) continue;
    nb::object text = element.tag.attr("get_text")();
    if (!is_blank_value(text)) sources.push_back(Source{text, std::nullopt});
  }
  // A separate walk, so that handlers come after the script texts of the whole page, even for
  // elements that precede them.
  for (const PageElement& element : page.all()) {
    if (!has_handler_like_attribute(element)) continue;
    for (const char* handler : kEventHandlers) {
      nb::object value = element.attribute(handler);
      if (!value.is_valid()) continue;
      nb::object code = stripped_value(value);
      if (truthy(code)) sources.push_back(Source{code, std::nullopt});
    }
  }
  for (const PageElement& element : page.all()) {
    if (!element.is("a")) continue;
    nb::object href = element.attribute("href");
    if (href.is_valid() && PyUnicode_Check(href.ptr()) && has_javascript_scheme(stored_text(href))) {
      sources.push_back(Source{href, std::nullopt});
    }
  }
  return sources;
}

nb::str excerpt_of(nb::handle source, Span match) {
  return from_text(
      excerpt_around(stored_text(source), static_cast<size_t>(match.start), static_cast<size_t>(match.end)));
}

// Words are compared exactly, so `high` gets the unknown weight, not 0.82.
double severity_weight(nb::handle severity) {
  if (!PyUnicode_Check(severity.ptr())) {
    if (PyObject_Hash(severity.ptr()) == -1) throw nb::python_error();  // as a dict lookup would
    return kUnknownSeverity;
  }
  for (const Severity& row : kSeverities) {
    if (PyUnicode_CompareWithASCIIString(severity.ptr(), row.word) == 0) return row.weight;
  }
  return kUnknownSeverity;
}

}  // namespace

void define_script_pass(nb::module_& module) {
  tables.get([&] {
    Tables built;
    nb::list patterns;
    nb::list compiled;
    for (const ScriptRow& row : kScriptRows) {
      built.patterns.emplace_back(row.pattern, kIgnoreCase);
      patterns.append(nb::make_tuple(row.pattern, row.signal_type, row.severity));
      compiled.append(
          nb::make_tuple(built.patterns.back().pattern(), row.signal_type, row.severity));
    }
    module.attr("_JS_PATTERNS") = patterns;
    module.attr("_JS_DANGER_RE") = compiled;
    built.record = define_record(
        module, "JSSignal",
        {Field::required("signal_type", "str"), Field::required("severity", "str"),
         Field::required("excerpt", "str")},
        "A dangerous JavaScript pattern detected in inline scripts or event handlers.");
    return built;
  });
}

nb::list analyze_javascript(const PageElements& page) {
  std::vector<Source> sources = sources_of(page);
  nb::list signals;
  // One bit per row, shared by all sources: a row found in one is skipped in the rest.
  std::bitset<kScriptRowCount> found;
  for (Source& source : sources) {
    for (size_t row = 0; row < kScriptRowCount && !found.all(); ++row) {
      if (found[row]) continue;
      std::optional<size_t> start = source.start_for(kScriptRows[row]);
      if (!start) continue;
      // Passing an offset instead of a cut copy keeps the span valid for the whole source and lets
      // \b see the preceding character: in `myeval(` the search starts at 2 and must not match.
      nb::object match =
          tables->patterns[row].search(source.text, static_cast<Py_ssize_t>(*start));
      if (match.is_none()) continue;
      found.set(row);
      signals.append(tables->record(kScriptRows[row].signal_type, kScriptRows[row].severity,
                                    excerpt_of(source.text, match_span(match))));
    }
    if (found.all()) break;
  }
  return signals;
}

double score_js(nb::handle signals) {
  if (!truthy(signals)) return 0.0;  // an empty list, or None
  double strongest = 0.0;
  size_t count = 0;
  for (nb::handle signal : signals) {
    const double weight = severity_weight(signal.attr("severity"));
    strongest = count == 0 ? weight : std::max(strongest, weight);
    ++count;
  }
  // An object can be truthy and still yield nothing when iterated.
  if (count == 0) return 0.0;
  // One HIGH and two LOW signals give 0.82 * 0.75 + 0.12 = 0.735. The count term stops growing at
  // five signals.
  const double count_term = std::min(static_cast<double>(count) * 0.04, 0.2);
  return std::min(0.95, strongest * 0.75 + count_term);
}

}  // namespace vq::dom
