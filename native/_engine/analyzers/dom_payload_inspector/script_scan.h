// The inline-script pass's table, and where in a source each row's host
// pattern can match at all.
//
// Every row's pattern is case-insensitive and, but for the Base64 row,
// every match begins with a fixed word; the Base64 row's matches begin with a
// quote followed by 120 characters of the Base64 class. A source is folded
// once (common/case_fold.h: one byte per code point, as the host's
// ignore-case matching compares letters with ASCII), and a row is searched
// by the host only in a source that holds its word, from the word's first
// place on. So the host's `re` still decides every match, and sources that
// hold none of the words cost no host search at all.
//
// Cost: one pass over the folded source per row; no interpreter.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "common/text_view.h"

namespace vq::dom {

// Where in a source a row's match can begin at the earliest.
enum class Start {
  kAtWord,     // every match begins with the folded word `word`
  kAfterAlso,  // as kAtWord, and `also` must occur somewhere too
  kQuotedRun,  // a quote followed by 120 Base64 characters
};

struct ScriptRow {
  const char* pattern;  // the host pattern, compiled with re.IGNORECASE
  const char* signal_type;
  const char* severity;
  Start start;
  std::string_view word;
  std::string_view also = {};
};

inline constexpr ScriptRow kScriptRows[] = {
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
inline constexpr size_t kScriptRowCount = std::size(kScriptRows);

// Where `row`'s match can begin at the earliest in a source folded by
// folded() (common/case_fold.h), or none when the source cannot hold a match.
std::optional<size_t> earliest_start(const ScriptRow& row, std::string_view folded_source);

// Whether `href` begins with "javascript:" in any case, as the host's
// case-insensitive matching compares it.
bool has_javascript_scheme(StoredText href);

// The excerpt of a match at [start, end) of `source`: the match with 20 code
// points either side, stripped, cut to 120 code points. Copies only that
// stretch of the source.
Text excerpt_around(StoredText source, size_t start, size_t end);

}  // namespace vq::dom
