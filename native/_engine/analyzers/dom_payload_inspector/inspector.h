// DomPayloadInspector: injection vectors in raw HTML that plain-text analysis
// cannot see (the engine's "Layer 13").
//
// analyze(html, page_url=None) parses the page once with beautifulsoup4
// ("lxml" first, the library's "html.parser" if that raises) and runs four
// passes over the one tree, in order: hidden content, URLs, forms, inline
// scripts. Each pass is scored between 0 and 0.95 and the largest score
// decides:
//
//   0.75 or more   BLOCK       confidence min(score, 0.95)
//   0.4 or more    CHALLENGE   confidence min(score + 0.1, 0.85)
//   below 0.4      ALLOW       confidence max(1 - score, 0.4)
//
// The texts of the hidden-content finds come back in `extracted_hidden_text`
// so that the engine can run its text layers on them.
//
// A missing library, a blank page and a page that neither parser reads are
// answered ALLOW with confidence 0.5; only the unreadable page is logged.
// A page longer than `_MAX_PAGE_CHARS` (ten million characters, read at
// every call) is not parsed: it is answered CHALLENGE with confidence 0.5,
// no findings and a warning.
// Errors raised by a pass, a scorer or the logging reach the caller.
//
// The passes, the scorers and `_check_url` may be replaced on the instance
// or its class. While none is, the passes share one walk of the tree
// (page_elements.h) and run in C++; once one is, each is reached through
// the instance, so that the replacement is the one that runs.
#pragma once

#include <nanobind/nanobind.h>

#include "common/host_ops.h"
#include "common/replaceable_methods.h"

namespace vq::dom {

namespace nb = nanobind;

struct Verdict {
  const char* verdict;
  double confidence;  // before rounding
};

// The verdict row for the largest pass score.
Verdict verdict_for(double composite);

// Probes the parser library and binds `_BS4_AVAILABLE`, `BeautifulSoup`,
// `Comment`, `logger` and the records in `module`. Call once, at load.
void define_inspector_module(nb::module_& module);

struct DomPayloadInspector {
  DomPayloadInspector();  // reads the module's `_BS4_AVAILABLE` now

  bool available;
  bool initialized = false;
};

// The body of initialize(): logs readiness (or the install hint) once per
// instance and returns True.
nb::object initialize(DomPayloadInspector& inspector);

// The body of analyze(): the whole analysis of one page, without suspending.
// Returns a BrowserContentResult.
nb::object analyze(nb::handle self, nb::handle html);

// The methods that analyze() runs and that callers may replace, each the
// C++ function bound as that method (common/replaceable_methods.h): the
// instance first, then the method's argument. Each pass walks `soup` on its
// own; the URL and form passes judge addresses with the instance's
// `_check_url`.
nb::object hidden_content_method(nb::handle self, nb::handle soup);
nb::object urls_method(nb::handle self, nb::handle soup);
nb::object check_url_method(nb::handle self, nb::handle url);
nb::object forms_method(nb::handle self, nb::handle soup);
nb::object javascript_method(nb::handle self, nb::handle soup);
double score_hidden_method(nb::handle self, nb::handle injections);
// Bound as both `_score_urls` and `_score_forms`.
double largest_confidence_method(nb::handle self, nb::handle signals);
double score_js_method(nb::handle self, nb::handle signals);

inline constexpr ReplaceableStep<nb::object(nb::handle)> kAnalyzeHiddenContent{"_analyze_hidden_content",
                                                                               hidden_content_method};
inline constexpr ReplaceableStep<nb::object(nb::handle)> kAnalyzeUrls{"_analyze_urls", urls_method};
inline constexpr ReplaceableStep<nb::object(nb::handle)> kCheckUrl{"_check_url", check_url_method};
inline constexpr ReplaceableStep<nb::object(nb::handle)> kAnalyzeForms{"_analyze_forms", forms_method};
inline constexpr ReplaceableStep<nb::object(nb::handle)> kAnalyzeJavascript{"_analyze_javascript",
                                                                            javascript_method};
inline constexpr ReplaceableStep<double(nb::handle)> kScoreHidden{"_score_hidden", score_hidden_method, as_double};
inline constexpr ReplaceableStep<double(nb::handle)> kScoreUrls{"_score_urls", largest_confidence_method, as_double};
inline constexpr ReplaceableStep<double(nb::handle)> kScoreForms{"_score_forms", largest_confidence_method, as_double};
inline constexpr ReplaceableStep<double(nb::handle)> kScoreJs{"_score_js", score_js_method, as_double};

// Records what the class holds under each replaceable method's name, once
// the class is complete.
void note_replaceable_methods(nb::handle cls);

}  // namespace vq::dom
