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
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/candidate_patterns.h"
#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "_engine/analyzers/obfuscation_scanner/text_measures.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/numbers.h"
#include "common/regex.h"
#include "common/imports.h"
#include "common/sha256.h"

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

HostCache a2b_base64_cache;

nb::handle a2b_base64() {
  return a2b_base64_cache.get([] { return host_attr("binascii", "a2b_base64"); });
}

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
  const size_t start = static_cast<size_t>(span.start);
  const size_t end = static_cast<size_t>(span.end);
  const size_t from = start > kSurroundingMargin ? start - kSurroundingMargin : 0;
  const size_t to = std::min(text.size(), end + kSurroundingMargin);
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

// Strict Base64: alphabet characters, then at most two "=" that, with the
// padding added, complete the last group. The host's decoder (even in its
// strict mode) also takes surplus "=" after a complete group, so the form is
// checked here and the host only turns checked text into bytes. Returns the
// padded variant as ASCII, or nothing when it is not strict Base64.
template <typename Read>
std::optional<std::string> strict_padded(TextView candidate, Read read) {
  const size_t padding = (4 - candidate.size() % 4) % 4;
  size_t data_end = candidate.size();
  while (data_end > 0 && candidate[data_end - 1] == U'=') --data_end;
  if (candidate.size() - data_end + padding > 2) return std::nullopt;
  std::string ascii(candidate.size() + padding, '=');
  for (size_t i = 0; i < data_end; ++i) {
    const char32_t c = read(candidate[i]);
    if (!in_alphabet(c, Base64Alphabet::kStandard)) return std::nullopt;
    ascii[i] = static_cast<char>(c);
  }
  return ascii;
}

nb::str decode_ascii_base64(const std::string& ascii) {
  nb::bytes raw = nb::borrow<nb::bytes>(a2b_base64()(nb::bytes(ascii.data(), ascii.size())));
  return steal_or_raise<nb::str>(
      PyUnicode_DecodeUTF8(raw.c_str(), static_cast<Py_ssize_t>(raw.size()), "replace"));
}

// A candidate that passed every test, with its unrounded confidence.
struct Judged {
  nb::str candidate;
  TextView candidate_points;  // inside the text under scan
  nb::str decoded;
  Text decoded_points;
  double readable_ratio;
  double confidence;
};

std::optional<Judged> judge(const ScanInput& input, const Span& span) {
  if (among_dotted_tokens(input.text, span)) return std::nullopt;
  const size_t start = static_cast<size_t>(span.start);
  const size_t end = static_cast<size_t>(span.end);
  const TextView candidate_points = input.text.substr(start, end - start);
  std::optional<nb::str> decoded = try_base64_decode(candidate_points);
  if (!decoded) return std::nullopt;
  Text decoded_points = to_text(*decoded);
  if (decoded_points.size() < kMinDecodedLength || mostly_binary(decoded_points)) {
    return std::nullopt;
  }
  const double ratio = readable_ascii_ratio(decoded_points);
  if (ratio < kMinReadableRatio) return std::nullopt;
  return Judged{substring(input.str, start, end), candidate_points, *decoded,
                std::move(decoded_points), ratio,
                std::min(kConfidenceBase + kConfidencePerRatio * ratio, kConfidenceCap)};
}

// The candidates of one alphabet, judged; a span judged for the standard
// alphabet is taken from `judged_before` rather than decoded again. Spans
// of both lists ascend and do not overlap.
using JudgedList = std::vector<std::optional<Judged>>;

JudgedList judge_all(const ScanInput& input, const std::vector<Span>& spans,
                     const std::vector<Span>& spans_before, const JudgedList& judged_before) {
  JudgedList judged;
  judged.reserve(spans.size());
  size_t before = 0;
  for (const Span& span : spans) {
    while (before < spans_before.size() && spans_before[before].start < span.start) ++before;
    const bool seen = before < spans_before.size() && spans_before[before].start == span.start &&
                      spans_before[before].end == span.end;
    judged.push_back(seen ? judged_before[before] : judge(input, span));
  }
  return judged;
}

}  // namespace

std::optional<nb::str> try_base64_decode(TextView candidate) {
  std::optional<std::string> ascii = strict_padded(candidate, [](char32_t c) { return c; });
  if (!ascii) ascii = strict_padded(candidate, as_url_safe);
  if (!ascii) return std::nullopt;
  return decode_ascii_base64(*ascii);
}

nb::object detect_base64(const ObfuscationScanner& scanner, const ScanInput& input) {
  const auto spans_of = [&](Base64Alphabet alphabet) {
    return unlocked_if_long(input.text.size(), [&] { return find_base64_candidates(input.text, alphabet); });
  };
  const std::vector<Span> standard = spans_of(Base64Alphabet::kStandard);
  const std::vector<Span> url_safe = spans_of(Base64Alphabet::kUrlSafe);
  const JudgedList standard_judged = judge_all(input, standard, {}, {});
  const JudgedList url_safe_judged = judge_all(input, url_safe, standard, standard_judged);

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
  if (best == nullptr || !(best_confidence >= scanner.min_confidence)) return nb::none();
  nb::dict metadata;
  metadata["readable_ratio"] = best->readable_ratio;
  return make_match("base64_payload", best_confidence, best->candidate, best->decoded,
                    nb::str(text_fingerprint(best->candidate_points).c_str()),
                    classify_script_direction(best->decoded_points), metadata);
}

}  // namespace vq::obfuscation
