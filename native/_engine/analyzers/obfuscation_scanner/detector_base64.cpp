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
// (candidate_patterns.h). The dotted-token test, written as "[A-Za-z0-9_\-]+\.[...]+\.[...]+",
// would restart at every character of a long run and cost quadratic time
// beside two dots; here a match may start only where a run starts. Whenever
// some match exists, one also starts at the beginning of its first run, so
// the test answers the same.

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

HostOnce<Regex> dotted_token_cache;
HostCache a2b_base64_cache;

const Regex& dotted_token() {
  return dotted_token_cache.get([] {
    return Regex(R"((?<![A-Za-z0-9_\-])[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)");
  });
}

nb::handle a2b_base64() {
  return a2b_base64_cache.get([] { return nb::module_::import_("binascii").attr("a2b_base64"); });
}

bool among_dotted_tokens(const ScanInput& input, const Span& span) {
  const size_t start = static_cast<size_t>(span.start);
  const size_t end = static_cast<size_t>(span.end);
  const size_t from = start > kSurroundingMargin ? start - kSurroundingMargin : 0;
  const size_t to = std::min(input.text.size(), end + kSurroundingMargin);
  const TextView surroundings = input.text.substr(from, to - from);
  if (static_cast<size_t>(std::count(surroundings.begin(), surroundings.end(), U'.')) <
      kDotsForTokenTest) {
    return false;
  }
  return dotted_token().contains(substring(input.str, from, to));
}

// More than one U+FFFD per ten decoded characters.
bool mostly_binary(const Text& decoded) {
  const size_t replacements =
      static_cast<size_t>(std::count(decoded.begin(), decoded.end(), kReplacement));
  return replacements * kDecodedPerReplacement > decoded.size();
}

bool in_standard_alphabet(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
         c == U'+' || c == U'/';
}

// Strict Base64: alphabet characters, then at most two "=" that complete the
// last group. The host's decoder (even in its strict mode) also takes surplus
// "=" after a complete group, so the form is checked here and the host only
// turns checked text into bytes.
bool is_strict_base64(const Text& padded) {
  size_t data_end = padded.size();
  while (data_end > 0 && padded[data_end - 1] == U'=') --data_end;
  if (padded.size() - data_end > 2 || padded.size() % 4 != 0) return false;
  return std::all_of(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(data_end),
                     in_standard_alphabet);
}

std::optional<nb::str> decode_padded(const Text& variant) {
  Text padded = variant;
  padded.append((4 - variant.size() % 4) % 4, U'=');
  if (!is_strict_base64(padded)) return std::nullopt;
  const std::string ascii(padded.begin(), padded.end());
  nb::bytes raw = nb::borrow<nb::bytes>(a2b_base64()(nb::bytes(ascii.data(), ascii.size())));
  return steal_or_raise<nb::str>(
      PyUnicode_DecodeUTF8(raw.c_str(), static_cast<Py_ssize_t>(raw.size()), "replace"));
}

// The best candidate so far, kept as plain values: the match record is built
// once, for the winner.
struct Best {
  nb::str candidate;
  nb::str decoded;
  Text decoded_points;
  double readable_ratio = 0.0;
  double confidence = 0.0;  // rounded, as the record stores it
};

}  // namespace

std::optional<nb::str> try_base64_decode(nb::handle candidate) {
  const Text standard = to_text(candidate);
  Text url_safe = standard;
  std::replace(url_safe.begin(), url_safe.end(), U'-', U'+');
  std::replace(url_safe.begin(), url_safe.end(), U'_', U'/');
  for (const Text* variant : std::initializer_list<const Text*>{&standard, &url_safe}) {
    if (std::optional<nb::str> decoded = decode_padded(*variant)) return decoded;
  }
  return std::nullopt;
}

nb::object detect_base64(const ObfuscationScanner& scanner, const ScanInput& input) {
  std::optional<Best> best;
  for (const Base64Alphabet alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    const std::vector<Span> spans =
        pure_pass(input, [&] { return find_base64_candidates(input.text, alphabet); });
    for (const Span& span : spans) {
      if (among_dotted_tokens(input, span)) continue;
      nb::str candidate = substring(input.str, static_cast<size_t>(span.start),
                                    static_cast<size_t>(span.end));
      std::optional<nb::str> decoded = try_base64_decode(candidate);
      if (!decoded) continue;
      Text decoded_points = to_text(*decoded);
      if (decoded_points.size() < kMinDecodedLength || mostly_binary(decoded_points)) continue;
      const double ratio = readable_ascii_ratio(decoded_points);
      if (ratio < kMinReadableRatio) continue;
      const double confidence = std::min(kConfidenceBase + kConfidencePerRatio * ratio,
                                         kConfidenceCap);
      // The new value unrounded against the stored one rounded: a later
      // candidate of equal confidence wins only where rounding went down.
      if (!best || confidence > best->confidence) {
        best = Best{candidate, *decoded, std::move(decoded_points), ratio,
                    round_to(confidence, 4)};
      }
    }
  }
  if (!best || !(best->confidence >= scanner.min_confidence)) return nb::none();
  nb::dict metadata;
  metadata["readable_ratio"] = best->readable_ratio;
  return make_match("base64_payload", best->confidence, best->candidate, best->decoded,
                    nb::str(sha256_hex_of(to_text(best->candidate)).c_str()),
                    classify_script_direction(best->decoded_points), metadata);
}

}  // namespace vq::obfuscation
