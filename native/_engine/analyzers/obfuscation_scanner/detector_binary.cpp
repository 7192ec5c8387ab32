// Binary detector: text written as groups of eight binary digits,
// "01001000 01101001 ...", at least four groups separated by white space.
// The most readable decoding is reported (decoded_candidates.h).
//
// Cost: linear in the text (candidate_patterns.h).

#include "_engine/analyzers/obfuscation_scanner/detector_binary.h"

#include <optional>
#include <string>
#include <utility>

#include "_engine/analyzers/obfuscation_scanner/candidate_patterns.h"
#include "_engine/analyzers/obfuscation_scanner/decoded_candidates.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kGroupLength = 8;
// Counted after UTF-8 decoding: four groups that spell one four-byte character give a length of 1
// and are skipped.
constexpr size_t kMinDecodedLength = 3;
constexpr double kConfidenceBase = 0.5;
constexpr double kConfidencePerRatio = 0.3;
// Equals the score of a fully readable decoding, 0.5 + 0.3.
constexpr double kConfidenceCap = 0.8;

// Does not check the length itself; the caller's test for eight digits keeps the value within one
// byte.
std::optional<char> group_byte(TextView group) {
  unsigned value = 0;
  for (char32_t digit : group) {
    if (digit != U'0' && digit != U'1') return std::nullopt;
    // The first digit ends up as the highest bit: "01001000" gives 64 + 8 = 72, the letter "H".
    value = (value << 1) | (digit == U'1' ? 1U : 0U);
  }
  return static_cast<char>(value);
}

std::optional<std::string> binary_bytes(TextView candidate) {
  std::string bytes;
  for (TextView group : split_on_blanks(candidate)) {
    if (group.size() != kGroupLength) continue;
    const std::optional<char> byte = group_byte(group);
    // One bad group of eight rejects the whole candidate, bytes already collected included.
    if (!byte) return std::nullopt;
    bytes.push_back(*byte);
  }
  // Empty when no group had eight digits, which still counts as decoded.
  return bytes;
}

}  // namespace

std::optional<Text> try_binary_decode(TextView candidate) {
  const std::optional<std::string> bytes = binary_bytes(candidate);
  if (!bytes) return std::nullopt;
  return decode_utf8_replace(*bytes);
}

std::optional<Finding> find_binary(TextView text, double min_confidence) {
  // The style is left at its null default, and the detector reports no metadata.
  const DecodingRule rule{find_binary_groups, binary_bytes,        kMinDecodedLength,
                          kConfidenceBase, kConfidencePerRatio, kConfidenceCap};
  std::optional<DecodedCandidate> best;
  offer_candidates(text, rule, best);
  return best_finding(text, std::move(best), "binary_encoding", min_confidence);
}

}  // namespace vq::obfuscation
