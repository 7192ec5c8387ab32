/*
 * Cheap checks on text that decide whether, and from where, the host's regex search is worth
 * running, plus the cutting of excerpts. Folded sources keep one byte per code point, so an offset
 * found here is also an offset in the unfolded source.
 */
#include "_engine/analyzers/dom_payload_inspector/script_scan.h"

#include <algorithm>

#include "common/case_fold.h"

namespace vq::dom {

namespace {

// Must not exceed the 120 in the Base64 row's pattern, or real matches would be skipped.
constexpr size_t kBase64Run = 120;
// The Base64 class as fold_ascii() leaves it: letters are lower case.
constexpr AsciiSet kFoldedBase64("abcdefghijklmnopqrstuvwxyz0123456789+/");

constexpr std::string_view kJavascriptScheme = "javascript:";

constexpr size_t kExcerptContext = 20;
constexpr size_t kExcerptKept = 120;

// The earliest quote followed by kBase64Run characters of the class.
std::optional<size_t> quoted_run_start(std::string_view folded_source) {
  size_t run = 0;
  for (size_t i = 0; i < folded_source.size(); ++i) {
    if (!kFoldedBase64.contains(static_cast<unsigned char>(folded_source[i]))) {
      run = 0;
      continue;
    }
    // Acts once per run, at its 120th character. With a quote at 4 and the run from 5, that is i =
    // 124, giving run_start 5 and the answer 4.
    if (++run != kBase64Run) continue;
    const size_t run_start = i + 1 - kBase64Run;
    if (run_start == 0) continue;
    const char before = folded_source[run_start - 1];
    if (before == '"' || before == '\'') return run_start - 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> earliest_start(const ScriptRow& row, std::string_view folded_source) {
  if (row.start == Start::kQuotedRun) return quoted_run_start(folded_source);
  if (row.start == Start::kAfterAlso && folded_source.find(row.also) == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t at = folded_source.find(row.word);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool has_javascript_scheme(StoredText href) {
  if (href.size() < kJavascriptScheme.size()) return false;
  for (size_t i = 0; i < kJavascriptScheme.size(); ++i) {
    if (fold_ascii(href[i]) != kJavascriptScheme[i]) return false;
  }
  return true;
}

Text excerpt_around(StoredText source, size_t start, size_t end) {
  // Guards the unsigned subtraction: a match at 5 begins its excerpt at 0.
  const size_t begin = start > kExcerptContext ? start - kExcerptContext : 0;
  const size_t stop = std::min(source.size(), end + kExcerptContext);
  Text stretch;
  stretch.reserve(stop - begin);
  for (size_t i = begin; i < stop; ++i) stretch.push_back(source[i]);
  // Stripping comes before the cut, so blanks at the front do not use up the 120.
  return Text(strip(stretch).substr(0, kExcerptKept));
}

}  // namespace vq::dom
