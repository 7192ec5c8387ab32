// URL-encoding detector: payloads written as percent escapes, "%48%65...".
// Five escapes in a row at least, so that one escaped character in an
// ordinary link is not taken for a payload. The most readable decoding is
// reported (decoded_candidates.h).
//
// Cost: linear in the text.

#include "_engine/analyzers/obfuscation_scanner/detector_url_encoding.h"

#include <optional>
#include <string>
#include <utility>

#include "_engine/analyzers/obfuscation_scanner/candidate_patterns.h"
#include "_engine/analyzers/obfuscation_scanner/decoded_candidates.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kMinDecodedLength = 5;
constexpr double kConfidenceBase = 0.48;
constexpr double kConfidencePerRatio = 0.3;
constexpr double kConfidenceCap = 0.78;

// A candidate is nothing but complete escapes, so every byte comes from one
// "%XY" and nothing is copied through or decoded twice.
std::optional<std::string> percent_bytes(TextView candidate) {
  std::string bytes;
  for (size_t at = 0; at + 3 <= candidate.size(); at += 3) {
    const int high = hex_digit_value(candidate[at + 1]);
    const int low = hex_digit_value(candidate[at + 2]);
    if (candidate[at] != U'%' || high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  if (candidate.size() % 3 != 0) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<Finding> find_url_encoding(TextView text, double min_confidence) {
  const DecodingRule rule{find_percent_escapes, percent_bytes,       kMinDecodedLength,
                          kConfidenceBase, kConfidencePerRatio, kConfidenceCap};
  std::optional<DecodedCandidate> best;
  offer_candidates(text, rule, best);
  return best_finding(text, std::move(best), "url_encoding", min_confidence);
}

}  // namespace vq::obfuscation
