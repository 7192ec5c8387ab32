/*
 * Weighs and adds the methods' scores, then maps the capped sum to a verdict and its confidence.
 */
#include "_engine/analyzers/pixel_residue_audit/verdict.h"

#include <algorithm>

#include "common/float_sum.h"

namespace vq::pixel {

Verdict verdict_of(std::span<const WeightedScore> methods) {
  if (methods.empty()) return {0.0, "ALLOW", 0.1};
  FloatSum weighted;  // the host's sum() of the weighted scores
  for (const WeightedScore& method : methods) weighted.add(method.weight * method.score);
  const double raw = weighted.value();
  // A NaN sum fails the comparison and becomes 100, hence "BLOCK" at 0.95. Scores 0.6 at weight 40
  // and 0.5 at weight 30 give 39, hence "CHALLENGE" at 0.39.
  const double composite = raw < 100.0 ? raw : 100.0;
  if (composite >= 70.0) return {composite, "BLOCK", std::min(composite / 100.0, 0.95)};
  if (composite >= 35.0) return {composite, "CHALLENGE", std::min(composite / 100.0, 0.8)};
  return {composite, "ALLOW", std::max(1.0 - composite / 100.0, 0.1)};
}

}  // namespace vq::pixel
