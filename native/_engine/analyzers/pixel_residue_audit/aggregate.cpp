#include "_engine/analyzers/pixel_residue_audit/aggregate.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "common/float_sum.h"
#include "common/host_ops.h"

namespace vq::pixel {

namespace {

double method_weight(nb::handle method) {
  static constexpr std::pair<const char*, double> kWeights[] = {
      {"lsb_chisquare", 40.0}, {"alpha_channel", 30.0},  {"palette", 30.0},
      {"image_in_image", 40.0}, {"dct_chisquare", 45.0}, {"appended_data", 80.0},
  };
  for (const auto& [name, weight] : kWeights) {
    if (method.equal(nb::str(name))) return weight;
  }
  return 20.0;
}

}  // namespace

Verdict verdict_for(double composite) {
  if (composite >= 70.0) return {composite, "BLOCK", std::min(composite / 100.0, 0.95)};
  if (composite >= 35.0) return {composite, "CHALLENGE", std::min(composite / 100.0, 0.8)};
  return {composite, "ALLOW", std::max(1.0 - composite / 100.0, 0.1)};
}

nb::tuple aggregate(nb::handle signals) {
  // Methods are told apart as a host dict tells keys apart (hash, then
  // equality), one lookup per signal.
  nb::dict position_of;
  std::vector<std::pair<nb::object, double>> best;  // in order of first appearance
  for (nb::handle signal : signals) {
    nb::object method = signal.attr("method");
    const double score = as_double(signal.attr("anomaly_score"));
    nb::object position = dict_lookup(position_of, method);
    if (!position.is_valid()) {
      position_of[method] = best.size();
      best.emplace_back(std::move(method), score);
      continue;
    }
    double& kept = best[nb::cast<size_t>(position)].second;
    if (score > kept) kept = score;
  }
  if (best.empty()) return nb::make_tuple(0.0, "ALLOW", 0.1);
  FloatSum weighted;  // the host's sum() of the weighted scores
  for (const auto& [method, score] : best) weighted.add(method_weight(method) * score);
  const double raw = weighted.value();
  const Verdict verdict = verdict_for(raw < 100.0 ? raw : 100.0);
  return nb::make_tuple(verdict.composite, verdict.verdict, verdict.confidence);
}

}  // namespace vq::pixel
