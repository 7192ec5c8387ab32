#include "_engine/analyzers/obfuscation_scanner/decoded_candidates.h"

#include <algorithm>

#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "_engine/analyzers/obfuscation_scanner/text_measures.h"
#include "common/numbers.h"
#include "common/sha256.h"

namespace vq::obfuscation {

namespace {

TextView span_text(const ScanInput& input, const Span& span) {
  return input.text.substr(static_cast<size_t>(span.start),
                           static_cast<size_t>(span.end - span.start));
}

}  // namespace

void offer_candidates(const ScanInput& input, const DecodingRule& rule,
                      std::optional<DecodedCandidate>& best) {
  const std::vector<Span> spans = unlocked_if_long(input.text.size(), [&] { return rule.find(input.text); });
  for (const Span& span : spans) {
    const std::optional<std::string> bytes = rule.to_bytes(span_text(input, span));
    if (!bytes) continue;
    Text decoded = decode_utf8_replace(*bytes);
    if (decoded.size() < rule.min_decoded_length) continue;
    const double ratio = readable_ascii_ratio(decoded);
    if (ratio < kMinReadableRatio) continue;
    const double confidence =
        std::min(rule.confidence_base + ratio * rule.confidence_per_ratio, rule.confidence_cap);
    if (!best || confidence > best->confidence) {
      best = DecodedCandidate{span, std::move(decoded), round_to(confidence, 4), rule.style};
    }
  }
}

nb::object report_best(const ScanInput& input, const std::optional<DecodedCandidate>& best,
                       const char* encoding_type, double min_confidence, nb::dict metadata) {
  if (!best || !(best->confidence >= min_confidence)) return nb::none();
  const TextView candidate = span_text(input, best->span);
  return make_match(encoding_type, best->confidence, from_text(candidate),
                    from_text(best->decoded), nb::str(text_fingerprint(candidate).c_str()),
                    classify_script_direction(best->decoded), metadata);
}

}  // namespace vq::obfuscation
