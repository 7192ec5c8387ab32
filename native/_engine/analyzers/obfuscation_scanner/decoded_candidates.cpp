/*
 * Scores decoded candidates and turns the strongest into a finding. A rule supplies spans and
 * bytes, the decoding passes a length test and then a readability test, and the survivor competes
 * for a single slot owned by the caller. That slot starts empty and may be passed through several
 * rules before best_finding consumes it.
 */
#include "_engine/analyzers/obfuscation_scanner/decoded_candidates.h"

#include <algorithm>
#include <utility>

#include "_engine/analyzers/obfuscation_scanner/text_measures.h"
#include "common/numbers.h"
#include "common/sha256.h"

namespace vq::obfuscation {

namespace {

constexpr double kMinReadableRatio = 0.5;

}  // namespace

void offer_candidate(std::optional<DecodedCandidate>& best, Span span, Text&& decoded, double confidence,
                     const char* style) {
  // With 0.65004 stored as 0.65, a later 0.65004 still wins; with 0.65006 stored as 0.6501, it
  // loses.
  if (!best || confidence > best->confidence) {
    best = DecodedCandidate{span, std::move(decoded), round_to(confidence, 4), style};
  }
}

void offer_candidates(TextView text, const DecodingRule& rule, std::optional<DecodedCandidate>& best) {
  for (const Span& span : rule.find(text)) {
    const std::optional<std::string> bytes = rule.to_bytes(text.substr(span.start, span.size()));
    if (!bytes) continue;
    Text decoded = decode_utf8_replace(*bytes);
    if (decoded.size() < rule.min_decoded_length) continue;
    const double ratio = readable_ascii_ratio(decoded);
    if (ratio < kMinReadableRatio) continue;
    // With base 0.5, 0.3 per ratio and cap 0.8, a ratio of 0.5 gives 0.65 and a ratio of 1 gives
    // 0.8.
    const double confidence =
        std::min(rule.confidence_base + ratio * rule.confidence_per_ratio, rule.confidence_cap);
    offer_candidate(best, span, std::move(decoded), confidence, rule.style);
  }
}

std::optional<Finding> best_finding(TextView text, std::optional<DecodedCandidate> best,
                                    const char* encoding_type, double min_confidence,
                                    std::vector<MetadataItem> metadata) {
  // The negated comparison also turns down a NaN confidence, which a plain "less than" would let
  // through.
  if (!best || !(best->confidence >= min_confidence)) return std::nullopt;
  // Read before the decoding is moved into the finding below.
  const char* direction = classify_script_direction(best->decoded);
  return Finding{encoding_type,
                 best->confidence,
                 best->span,
                 std::move(best->decoded),
                 text_fingerprint(text.substr(best->span.start, best->span.size())),
                 direction,
                 std::move(metadata)};
}

}  // namespace vq::obfuscation
