// The shared shape of the hex, binary and URL-encoding detectors.
//
// Each finds candidates with one pattern per notation (candidate_patterns.h),
// decodes every candidate to bytes and reads them as UTF-8 with replacement,
// and judges the decoding by its readable-ASCII share: too short or too
// unreadable is skipped, otherwise the confidence is linear in the share and
// capped. One best candidate is kept and reported when its rounded
// confidence reaches `min_confidence`. The unicode-escape detector, which
// decodes and judges its own way, keeps and reports its best candidate with
// these too, and the Base64 detector reports its best with best_finding.
//
// Cost: one pass of the candidate finder over the text and one decoding per
// candidate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/finding.h"
#include "common/text_view.h"

namespace vq::obfuscation {

// How one notation is found, decoded and scored.
struct DecodingRule {
  std::vector<Span> (*find)(TextView text);
  // The bytes a candidate spells; nullopt when it does not decode.
  std::optional<std::string> (*to_bytes)(TextView candidate);
  size_t min_decoded_length;  // code points
  double confidence_base;
  double confidence_per_ratio;
  double confidence_cap;
  const char* style = nullptr;  // reported in the hex detector's metadata
};

// The best candidate so far.
struct DecodedCandidate {
  Span span;
  Text decoded;
  double confidence;  // rounded to 4 places, as the match stores it
  const char* style;
};

// Offers a candidate to `best`. It replaces it when its unrounded
// `confidence` is strictly above the stored rounded one, so a later
// candidate of equal confidence wins only where the earlier one's rounding
// went down.
void offer_candidate(std::optional<DecodedCandidate>& best, Span span, Text&& decoded, double confidence,
                     const char* style = nullptr);

// Offers every candidate of the rule, left to right, to `best`.
void offer_candidates(TextView text, const DecodingRule& rule, std::optional<DecodedCandidate>& best);

// The finding for `best`, or nothing when there is none or its confidence
// is below `min_confidence`. The candidate is the original text and what the
// fingerprint covers; the direction is that of the decoding.
std::optional<Finding> best_finding(TextView text, std::optional<DecodedCandidate> best,
                                    const char* encoding_type, double min_confidence,
                                    std::vector<MetadataItem> metadata = {});

}  // namespace vq::obfuscation
