/*
 * Lower-cases whole strings and maps single code points from generated tables, in which a simple
 * mapping is a signed offset from the code point. The string pass tries ASCII first, then capital
 * sigma, whose result depends on its neighbours, and only then the table record, where a full
 * expansion takes precedence over the offset. The output can therefore be longer than the input.
 */
#include "common/unicode.h"

#include "common/ascii.h"

namespace vq {

namespace {

using unicode_tables::record_of;

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;

// The host's rule: a capital sigma is final when a cased letter comes before
// it and none after it, case-ignorable characters skipped on both sides.
bool ends_word(std::u32string_view text, size_t at) {
  size_t before = at;
  while (before > 0 && is_case_ignorable(text[before - 1])) --before;
  // A sigma with no cased letter before it, such as one standing alone, becomes U+03C3.
  if (before == 0 || !is_cased(text[before - 1])) return false;
  size_t after = at + 1;
  while (after < text.size() && is_case_ignorable(text[after])) ++after;
  return after == text.size() || !is_cased(text[after]);
}

}  // namespace

char32_t simple_lower(char32_t c) { return static_cast<char32_t>(static_cast<int32_t>(c) + record_of(c).lower); }

char32_t simple_upper(char32_t c) { return static_cast<char32_t>(static_cast<int32_t>(c) + record_of(c).upper); }

std::u32string lower(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c < 0x80) {
      out.push_back(ascii_lower(c));
      continue;
    }
    if (c == kCapitalSigma) {
      out.push_back(ends_word(text, i) ? kFinalSigma : kSmallSigma);
      continue;
    }
    const unicode_tables::Record& record = record_of(c);
    if (record.expansion == 0) {
      out.push_back(static_cast<char32_t>(static_cast<int32_t>(c) + record.lower));
      continue;
    }
    // The first cell is the length: U+0130 reads 2, then U+0069 and U+0307.
    const char32_t* expansion = unicode_tables::kExpansions + record.expansion;
    out.append(expansion + 1, expansion[0]);
  }
  return out;
}

const char* unicode_version() { return unicode_tables::kUnicodeVersion; }

}  // namespace vq
