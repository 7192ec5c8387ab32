/*
 * Boils the signals down to one score per method, the highest, then pairs each with its method's
 * weight and lets verdict_of decide, so a method that fires many times counts once.
 */
#include "_engine/analyzers/pixel_residue_audit/aggregate.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "_engine/analyzers/pixel_residue_audit/verdict.h"
#include "common/host_ops.h"

namespace vq::pixel {

namespace {

double method_weight(nb::handle method) {
  // A method outside the table still counts, with the fallback weight.
  for (const MethodWeight& row : kMethodWeights) {
    if (method.equal(nb::str(row.method.data(), row.method.size()))) return row.weight;
  }
  return kOtherMethodWeight;
}

}  // namespace

nb::object aggregate(nb::handle, nb::handle signals) {
  // One lookup per signal in a host dict from method to its place in `best`.
  nb::dict position_of;
  std::vector<std::pair<nb::object, double>> best;  // in order of first appearance
  for (nb::handle signal : signals) {
    nb::object method = signal.attr("method");
    const double score = as_double(signal.attr("anomaly_score"));
    nb::object position = dict_lookup(position_of, method);
    if (!position.is_valid()) {
      // The size before the append is the index the new entry takes.
      position_of[method] = best.size();
      best.emplace_back(std::move(method), score);
      continue;
    }
    double& kept = best[nb::cast<size_t>(position)].second;
    // Scores 0.4, 0.9 and 0.6 under one method leave 0.9, in the place the first one took.
    if (score > kept) kept = score;
  }
  std::vector<WeightedScore> weighted;
  for (const auto& [method, score] : best) weighted.push_back({method_weight(method), score});
  const Verdict verdict = verdict_of(weighted);
  return nb::make_tuple(verdict.composite, verdict.verdict, verdict.confidence);
}

}  // namespace vq::pixel
