#include "_engine/analyzers/dom_payload_inspector/script_pass.h"

#include <algorithm>
#include <bitset>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "_engine/analyzers/dom_payload_inspector/case_fold.h"
#include "_engine/analyzers/dom_payload_inspector/page_elements.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/records.h"
#include "common/regex.h"
#include "common/text.h"

namespace vq::dom {

namespace {

// Where in a source a row's match can begin at the earliest, or none when
// the source cannot hold a match.
enum class Start {
  kAtWord,      // every match begins with the folded word `word`
  kAfterAlso,   // as kAtWord, and `also` must occur somewhere too
  kQuotedRun,   // a quote followed by 120 Base64 characters
};

struct ScriptRow {
  const char* pattern;
  const char* signal_type;
  const char* severity;
  Start start;
  std::string_view word;
  std::string_view also = {};
};

constexpr size_t kBase64Run = 120;

const ScriptRow kRows[] = {
    {R"(\beval\s*\()", "eval_execution", "HIGH", Start::kAtWord, "eval"},
    {R"(\bFunction\s*\(\s*["\'])", "dynamic_function", "HIGH", Start::kAtWord, "function"},
    {R"(\bsetTimeout\s*\(\s*["\'])", "settimeout_string", "MEDIUM", Start::kAtWord, "settimeout"},
    {R"(\bsetInterval\s*\(\s*["\'])", "setinterval_string", "MEDIUM", Start::kAtWord,
     "setinterval"},
    {R"(\batob\s*\()", "base64_decode", "MEDIUM", Start::kAtWord, "atob"},
    {R"(\bdocument\.write\s*\()", "document_write", "MEDIUM", Start::kAtWord, "document.write"},
    {R"(\bdocument\.cookie\b)", "cookie_access", "HIGH", Start::kAtWord, "document.cookie"},
    {R"(\blocalStorage\.(?:setItem|getItem)\b)", "localstorage", "LOW", Start::kAtWord,
     "localstorage."},
    {R"(\bnavigator\.clipboard\b)", "clipboard", "MEDIUM", Start::kAtWord, "navigator.clipboard"},
    {R"(\bdocument\.execCommand\s*\(\s*["\']copy)", "clipboard_copy", "MEDIUM", Start::kAtWord,
     "document.execcommand"},
    {R"(\bnavigator\.sendBeacon\s*\()", "beacon_exfil", "HIGH", Start::kAtWord,
     "navigator.sendbeacon"},
    {R"(\bnew\s+XMLHttpRequest\b)", "xhr_request", "LOW", Start::kAfterAlso, "new",
     "xmlhttprequest"},
    {R"(\bwindow\.location\s*=)", "location_redirect", "MEDIUM", Start::kAtWord,
     "window.location"},
    {R"(\blocation\.href\s*=)", "href_redirect", "MEDIUM", Start::kAtWord, "location.href"},
    {R"((?:\\x[0-9a-fA-F]{2}){6,})", "hex_obfuscation", "HIGH", Start::kAtWord, "\\x"},
    {R"((?:\\u[0-9a-fA-F]{4}){4,})", "unicode_obfuscation", "HIGH", Start::kAtWord, "\\u"},
    {R"(["\'][A-Za-z0-9+/]{120,}={0,2}["\'])", "base64_payload", "MEDIUM", Start::kQuotedRun, ""},
};
constexpr size_t kRowCount = std::size(kRows);

constexpr const char* kEventHandlers[] = {"onclick", "onload",   "onerror",   "onmouseover",
                                          "onfocus", "onblur",   "onchange",  "onsubmit",
                                          "onkeydown", "onkeyup"};

constexpr std::string_view kJavascriptScheme = "javascript:";

struct Severity {
  const char* word;
  double weight;
};
constexpr Severity kSeverities[] = {
    {"LOW", 0.35}, {"MEDIUM", 0.6}, {"HIGH", 0.82}, {"CRITICAL", 0.95}};
constexpr double kUnknownSeverity = 0.35;

constexpr size_t kExcerptContext = 20;
constexpr size_t kExcerptKept = 120;

struct Tables {
  std::vector<Regex> patterns;  // in row order
  nb::object record;            // JSSignal
};
HostOnce<Tables> tables;  // bound while the module loads

bool in_base64_class(char folded_char) {
  const unsigned char c = static_cast<unsigned char>(folded_char);
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The earliest quote followed by kBase64Run characters of the class.
std::optional<size_t> quoted_run_start(const std::string& folded_source) {
  size_t run = 0;
  for (size_t i = 0; i < folded_source.size(); ++i) {
    if (!in_base64_class(folded_source[i])) {
      run = 0;
      continue;
    }
    if (++run != kBase64Run) continue;
    const size_t run_start = i + 1 - kBase64Run;
    if (run_start == 0) continue;
    const char before = folded_source[run_start - 1];
    if (before == '"' || before == '\'') return run_start - 1;
  }
  return std::nullopt;
}

std::optional<size_t> earliest_start(const ScriptRow& row, const std::string& folded_source) {
  if (row.start == Start::kQuotedRun) return quoted_run_start(folded_source);
  if (row.start == Start::kAfterAlso && folded_source.find(row.also) == std::string::npos) {
    return std::nullopt;
  }
  const size_t at = folded_source.find(row.word);
  if (at == std::string::npos) return std::nullopt;
  return at;
}

// One inline script text, event-handler value or javascript: address.
struct Source {
  nb::object text;
  std::optional<std::string> folded;  // for a str source, once needed

  // Where `row` may match at the earliest; 0 for a source that is no str.
  std::optional<size_t> start_for(const ScriptRow& row) {
    if (!PyUnicode_Check(text.ptr())) return 0;
    if (!folded) folded = vq::dom::folded(to_text(text));
    return earliest_start(row, *folded);
  }
};

bool is_blank(nb::handle text) {
  if (PyUnicode_Check(text.ptr())) return strip(to_text(text)).empty();
  return !truthy(text.attr("strip")());
}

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

bool has_javascript_scheme(nb::handle href) {
  if (!PyUnicode_Check(href.ptr())) return false;
  const Py_ssize_t size = PyUnicode_GET_LENGTH(href.ptr());
  if (size < static_cast<Py_ssize_t>(kJavascriptScheme.size())) return false;
  for (size_t i = 0; i < kJavascriptScheme.size(); ++i) {
    if (fold_ascii(PyUnicode_READ_CHAR(href.ptr(), static_cast<Py_ssize_t>(i))) !=
        kJavascriptScheme[i]) {
      return false;
    }
  }
  return true;
}

std::vector<Source> sources_of(const PageElements& page) {
  std::vector<Source> sources;
  for (const PageElement& element : page.all()) {
    if (!element.is("script")) continue;
    nb::object src = element.attribute("src");
    if (src.is_valid() && truthy(src)) continue;
    nb::object text = element.tag.attr("get_text")();
    if (!is_blank(text)) sources.push_back(Source{text, std::nullopt});
  }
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
    if (href.is_valid() && has_javascript_scheme(href)) {
      sources.push_back(Source{href, std::nullopt});
    }
  }
  return sources;
}

nb::str excerpt_around(nb::handle source, Span span) {
  const Text text = to_text(source);
  const size_t begin = span.start > static_cast<Py_ssize_t>(kExcerptContext)
                           ? static_cast<size_t>(span.start) - kExcerptContext
                           : 0;
  const size_t end = std::min(text.size(), static_cast<size_t>(span.end) + kExcerptContext);
  return from_text(strip(TextView(text).substr(begin, end - begin)).substr(0, kExcerptKept));
}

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
    for (const ScriptRow& row : kRows) {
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
  std::bitset<kRowCount> found;
  for (Source& source : sources) {
    for (size_t row = 0; row < kRowCount && !found.all(); ++row) {
      if (found[row]) continue;
      std::optional<size_t> start = source.start_for(kRows[row]);
      if (!start) continue;
      nb::object match =
          tables->patterns[row].search(source.text, static_cast<Py_ssize_t>(*start));
      if (match.is_none()) continue;
      found.set(row);
      signals.append(tables->record(kRows[row].signal_type, kRows[row].severity,
                                    excerpt_around(source.text, match_span(match))));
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
  if (count == 0) return 0.0;
  const double count_term = std::min(static_cast<double>(count) * 0.04, 0.2);
  return std::min(0.95, strongest * 0.75 + count_term);
}

}  // namespace vq::dom
