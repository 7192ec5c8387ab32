// Base64 detector.
//
// Candidates are maximal runs of at least 20 alphabet characters followed by
// at most two "=", found first in the standard alphabet and then in the
// URL-safe one. Each is decoded (missing padding added) and judged by the
// readable-ASCII share of its decoding; the most readable one is reported.
// A candidate among dotted tokens (a JWT, a host name, a version string) is
// passed over, since those are Base64-like by construction. So is one whose
// decoding holds more than one U+FFFD per ten characters: bytes that are
// not UTF-8 are binary, not hidden text, and every long identifier or
// compound word in the Base64 alphabet "decodes" to such bytes.
//
// Cost: linear in the text. The candidates are found in one pass
// (candidate_patterns.h). The dotted-token test is a scan of the dots in the
// surroundings rather than the host pattern "[A-Za-z0-9_\-]+\.[...]+\.[...]+",
// which restarts at every character of a long run and costs quadratic time
// beside two dots. A run of letters and digits alone is a candidate of both
// alphabets; it is judged once and its judgement offered twice, so a long
// run is decoded once.

#include "_engine/analyzers/obfuscation_scanner/detector_base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/candidate_patterns.h"
#include "_engine/analyzers/obfuscation_scanner/decoded_candidates.h"
#include "_engine/analyzers/obfuscation_scanner/text_measures.h"
#include "common/numbers.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kSurroundingMargin = 10;
constexpr size_t kDotsForTokenTest = 2;
constexpr size_t kMinDecodedLength = 10;
constexpr double kMinReadableRatio = 0.5;
constexpr double kConfidenceBase = 0.55;
constexpr double kConfidencePerRatio = 0.36;
constexpr double kConfidenceCap = 0.91;
constexpr size_t kDecodedPerReplacement = 10;
constexpr char32_t kReplacement = 0xFFFD;

constexpr AsciiSet kDottedTokenCharacters(kAsciiLettersAndDigits, "_-");

bool in_dotted_token(char32_t c) { return kDottedTokenCharacters.contains(c); }

// Whether "[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+" occurs in
// `text`. A token run cannot hold a ".", so the pattern occurs exactly where
// a "." follows a token character, a run of one or more token characters
// follows it up to a second ".", and a token character follows that. The
// runs between dots do not overlap: one pass.
bool holds_dotted_token(TextView text) {
  for (size_t dot = 1; dot < text.size(); ++dot) {
    if (text[dot] != U'.' || !in_dotted_token(text[dot - 1])) continue;
    size_t end = dot + 1;
    while (end < text.size() && in_dotted_token(text[end])) ++end;
    if (end > dot + 1 && end + 1 < text.size() && text[end] == U'.' &&
        in_dotted_token(text[end + 1])) {
      return true;
    }
  }
  return false;
}

bool among_dotted_tokens(TextView text, const Span& span) {
  const size_t from = span.start > kSurroundingMargin ? span.start - kSurroundingMargin : 0;
  const size_t to = std::min(text.size(), span.end + kSurroundingMargin);
  const TextView surroundings = text.substr(from, to - from);
  return static_cast<size_t>(std::count(surroundings.begin(), surroundings.end(), U'.')) >=
             kDotsForTokenTest &&
         holds_dotted_token(surroundings);
}

// More than one U+FFFD per ten decoded characters.
bool mostly_binary(const Text& decoded) {
  const size_t replacements =
      static_cast<size_t>(std::count(decoded.begin(), decoded.end(), kReplacement));
  return replacements * kDecodedPerReplacement > decoded.size();
}

// The second variant's characters: "-" read as "+", "_" as "/".
char32_t as_url_safe(char32_t c) { return c == U'-' ? U'+' : c == U'_' ? U'/' : c; }

// The value of each ASCII character in the standard alphabet; -1 for any
// other.
constexpr std::array<int8_t, 128> kSextets = [] {
  std::array<int8_t, 128> sextets{};
  sextets.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t value = 0; value < kAlphabet.size(); ++value) {
    sextets[static_cast<size_t>(kAlphabet[value])] = static_cast<int8_t>(value);
  }
  return sextets;
}();

int sextet_of(char32_t c) { return c < kSextets.size() ? kSextets[c] : -1; }

// Strict Base64: alphabet characters (as `read` gives them), then at most
// two "=" that, with the missing padding added, complete the last group.
// The host's decoder (even in its strict mode) also takes surplus "=" after
// a complete group, so the form is checked here first. The bytes, or nothing
// when it is not strict Base64; bits left over in the last character are
// dropped, as the host's decoder drops them.
template <typename Read>
std::optional<std::string> strict_base64_bytes(TextView candidate, Read read) {
  const size_t padding = (4 - candidate.size() % 4) % 4;
  size_t data_end = candidate.size();
  while (data_end > 0 && candidate[data_end - 1] == U'=') --data_end;
  if (candidate.size() - data_end + padding > 2) return std::nullopt;
  std::string bytes;
  bytes.reserve(data_end * 3 / 4);
  uint32_t bits = 0;
  int bit_count = 0;
  for (size_t i = 0; i < data_end; ++i) {
    const int sextet = sextet_of(read(candidate[i]));
    if (sextet < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(sextet);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return bytes;
}

// A candidate that passed every test, with its unrounded confidence.
struct Judged {
  Span span;
  Text decoded;
  double readable_ratio;
  double confidence;
};

std::optional<Judged> judge(TextView text, const Span& span) {
  if (among_dotted_tokens(text, span)) return std::nullopt;
  std::optional<Text> decoded = try_base64_decode(text.substr(span.start, span.size()));
  if (!decoded || decoded->size() < kMinDecodedLength || mostly_binary(*decoded)) {
    return std::nullopt;
  }
  const double ratio = readable_ascii_ratio(*decoded);
  if (ratio < kMinReadableRatio) return std::nullopt;
  return Judged{span, std::move(*decoded), ratio,
                std::min(kConfidenceBase + kConfidencePerRatio * ratio, kConfidenceCap)};
}

// The candidates of one alphabet, judged; a span judged for the standard
// alphabet is taken from `judged_before` rather than decoded again. Spans
// of both lists ascend and do not overlap.
using JudgedList = std::vector<std::optional<Judged>>;

JudgedList judge_all(TextView text, const std::vector<Span>& spans,
                     const std::vector<Span>& spans_before, const JudgedList& judged_before) {
  JudgedList judged;
  judged.reserve(spans.size());
  size_t before = 0;
  for (const Span& span : spans) {
    while (before < spans_before.size() && spans_before[before].start < span.start) ++before;
    const bool seen = before < spans_before.size() && spans_before[before] == span;
    judged.push_back(seen ? judged_before[before] : judge(text, span));
  }
  return judged;
}

}  // namespace

std::optional<Text> try_base64_decode(TextView candidate) {
  std::optional<std::string> bytes = strict_base64_bytes(candidate, [](char32_t c) { return c; });
  if (!bytes) bytes = strict_base64_bytes(candidate, as_url_safe);
  if (!bytes) return std::nullopt;
  return decode_utf8_replace(*bytes);
}

std::optional<Finding> find_base64(TextView text, double min_confidence) {
  const std::vector<Span> standard = find_base64_candidates(text, Base64Alphabet::kStandard);
  const std::vector<Span> url_safe = find_base64_candidates(text, Base64Alphabet::kUrlSafe);
  const JudgedList standard_judged = judge_all(text, standard, {}, {});
  const JudgedList url_safe_judged = judge_all(text, url_safe, standard, standard_judged);

  // The new value unrounded against the stored one rounded: a later
  // candidate of equal confidence wins only where rounding went down.
  const Judged* best = nullptr;
  double best_confidence = 0.0;  // rounded, as the record stores it
  for (const auto* judged_list : {&standard_judged, &url_safe_judged}) {
    for (const std::optional<Judged>& judged : *judged_list) {
      if (judged && (best == nullptr || judged->confidence > best_confidence)) {
        best = &*judged;
        best_confidence = round_to(judged->confidence, 4);
      }
    }
  }
  if (best == nullptr) return std::nullopt;
  return best_finding(text, DecodedCandidate{best->span, best->decoded, best_confidence, nullptr}, "base64_payload",
                      min_confidence, {{"readable_ratio", best->readable_ratio}});
}

}  // namespace vq::obfuscation
