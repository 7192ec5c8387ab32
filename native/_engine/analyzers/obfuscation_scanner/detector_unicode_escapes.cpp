// Unicode-escape detector.
//
// Runs of backslash escapes ("\u" with four hex digits, "\U" with eight) and
// of numeric character references (hexadecimal or decimal) are decoded and
// judged by the readable-ASCII share of the result; the most readable one is
// reported.
//
// Decoding tries three decoders in turn and keeps the first result that
// differs from the candidate: the host's backslash-escape codec, numeric
// character references as HTML reads them, and a plain "\u"/"\U"
// substitution. Values past U+10FFFF, digit runs of any length and
// surrogate escapes are all ordinary input: a reference reads its digits
// saturating at the first value beyond the code-point range, and surrogates
// stay single code points.
//
// The candidates are ASCII by their patterns, and the codec reads such text
// as its escapes say: a run of "\u" (or "\U") escapes becomes their code
// points in one pass, a value past U+10FFFF makes it fail, and references
// hold no backslash, so it leaves them as they are. So the detector reads an
// escape run in one pass here (which is not the third decoder: that one
// would read the "\U" escapes that a "\u" run spells a second time) and
// hands references to the other two decoders, and needs no host.
//
// Cost: linear (candidate_patterns.h).

#include "_engine/analyzers/obfuscation_scanner/detector_unicode_escapes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/candidate_patterns.h"
#include "_engine/analyzers/obfuscation_scanner/decoded_candidates.h"
#include "_engine/analyzers/obfuscation_scanner/text_measures.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kMinDecodedLength = 3;
constexpr double kMinReadableRatio = 0.4;
constexpr double kConfidenceBase = 0.5;
constexpr double kConfidencePerRatio = 0.35;
constexpr double kConfidenceCap = 0.85;

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kReplacement = 0xFFFD;
// Beyond every code point: where a reference's value stops growing.
constexpr uint64_t kSaturated = 0x110000;

// The candidate patterns in search order.
constexpr std::vector<Span> (*kCandidateFinders[])(TextView) = {
    find_short_escapes, find_long_escapes, find_hex_references, find_decimal_references};

// What HTML reads for the references 0x80..0x9F: the Windows-1252
// characters, except where that code page has a hole.
constexpr std::array<char32_t, 32> kWindows1252{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The value of the digits in [from, to) of `base`, or kSaturated once it
// passes the code-point range; nullopt when a character is not a digit.
std::optional<uint64_t> saturating_value(TextView text, size_t from, size_t to, int base) {
  uint64_t value = 0;
  for (size_t i = from; i < to; ++i) {
    const int digit = hex_digit_value(text[i]);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = std::min(value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit), kSaturated);
  }
  return value;
}

bool removed_reference(uint64_t value) {
  return (value >= 0x01 && value <= 0x08) || value == 0x0B || (value >= 0x0E && value <= 0x1F) ||
         value == 0x7F || (value >= 0xFDD0 && value <= 0xFDEF) || (value & 0xFFFE) == 0xFFFE;
}

// The character a numeric reference stands for; nullopt when HTML drops it.
std::optional<char32_t> referenced_character(uint64_t value) {
  if (value == 0) return kReplacement;
  if (value >= 0x80 && value <= 0x9F) return kWindows1252[value - 0x80];
  if ((value >= 0xD800 && value <= 0xDFFF) || value > kMaxCodePoint) return kReplacement;
  if (removed_reference(value)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Every "&#x<hex>;" and "&#<decimal>;" replaced by its character.
Text character_references(TextView text) {
  Text out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == U'&' && i + 1 < text.size() && text[i + 1] == U'#') {
      const bool hex = i + 2 < text.size() && (text[i + 2] == U'x' || text[i + 2] == U'X');
      const size_t digits_start = i + 2 + (hex ? 1 : 0);
      const int base = hex ? 16 : 10;
      size_t digits_end = digits_start;
      while (digits_end < text.size()) {
        const int digit = hex_digit_value(text[digits_end]);
        if (digit < 0 || digit >= base) break;
        ++digits_end;
      }
      if (digits_end > digits_start && digits_end < text.size() && text[digits_end] == U';') {
        const uint64_t value = *saturating_value(text, digits_start, digits_end, base);
        if (const std::optional<char32_t> c = referenced_character(value)) out.push_back(*c);
        i = digits_end + 1;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Every "\<letter>" followed by `digits` hex digits replaced by the code
// point they name; nullopt when one names a value beyond U+10FFFF.
std::optional<Text> substitute_escapes(TextView text, char32_t letter, size_t digits) {
  Text out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == U'\\' && text.size() - i >= 2 + digits && text[i + 1] == letter) {
      if (const std::optional<uint64_t> value = saturating_value(text, i + 2, i + 2 + digits, 16)) {
        if (*value > kMaxCodePoint) return std::nullopt;
        out.push_back(static_cast<char32_t>(*value));
        i += 2 + digits;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// What the codec makes of a run of escapes that all start with "\<letter>"
// and carry `digits` hex digits each: their code points; nullopt past
// U+10FFFF.
std::optional<Text> escape_run(TextView run, size_t digits) {
  Text out;
  out.reserve(run.size() / (2 + digits));
  for (size_t i = 0; i < run.size(); i += 2 + digits) {
    const uint64_t value = *saturating_value(run, i + 2, i + 2 + digits, 16);
    if (value > kMaxCodePoint) return std::nullopt;
    out.push_back(static_cast<char32_t>(value));
  }
  return out;
}

// try_unicode_decode of a candidate of the detector's patterns.
std::optional<Text> decode_candidate(TextView candidate) {
  if (candidate[0] != U'\\') return decode_references_or_escapes(candidate);
  return escape_run(candidate, candidate[1] == U'u' ? 4 : 8);
}

}  // namespace

std::optional<Text> decode_references_or_escapes(TextView original) {
  if (Text decoded = character_references(original); decoded != original) return decoded;
  std::optional<Text> decoded = substitute_escapes(original, U'u', 4);
  if (decoded) decoded = substitute_escapes(*decoded, U'U', 8);
  if (decoded && *decoded != original) return decoded;
  return std::nullopt;
}

std::optional<Finding> find_unicode_escapes(TextView text, double min_confidence) {
  std::optional<DecodedCandidate> best;
  for (const auto find : kCandidateFinders) {
    for (const Span& span : find(text)) {
      std::optional<Text> decoded = decode_candidate(text.substr(span.start, span.size()));
      if (!decoded || decoded->size() < kMinDecodedLength) continue;
      const double ratio = readable_ascii_ratio(*decoded);
      if (ratio < kMinReadableRatio) continue;
      const double confidence =
          std::min(kConfidenceBase + kConfidencePerRatio * ratio, kConfidenceCap);
      offer_candidate(best, span, std::move(*decoded), confidence);
    }
  }
  return best_finding(text, std::move(best), "unicode_escape", min_confidence);
}

}  // namespace vq::obfuscation
