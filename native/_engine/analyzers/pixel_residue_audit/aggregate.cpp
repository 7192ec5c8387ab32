#include "_engine/analyzers/pixel_residue_audit/aggregate.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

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

struct MethodBest {
  nb::object method;
  double score;
};

}  // namespace

Verdict verdict_for(double composite) {
  if (composite >= 70.0) return {composite, "BLOCK", std::min(composite / 100.0, 0.95)};
  if (composite >= 35.0) return {composite, "CHALLENGE", std::min(composite / 100.0, 0.8)};
  return {composite, "ALLOW", std::max(1.0 - composite / 100.0, 0.1)};
}

nb::tuple aggregate(nb::handle signals) {
  std::vector<MethodBest> best;  // in order of first appearance
  bool any = false;
  for (nb::handle signal : signals) {
    any = true;
    nb::object method = signal.attr("method");
    const double score = as_double(signal.attr("anomaly_score"));
    auto entry = std::find_if(best.begin(), best.end(),
                              [&](const MethodBest& seen) { return seen.method.equal(method); });
    if (entry == best.end()) {
      best.push_back({std::move(method), score});
    } else if (score > entry->score) {
      entry->score = score;
    }
  }
  if (!any) return nb::make_tuple(0.0, "ALLOW", 0.1);
  double raw = 0.0;
  for (const MethodBest& entry : best) raw += method_weight(entry.method) * entry.score;
  const Verdict verdict = verdict_for(raw < 100.0 ? raw : 100.0);
  return nb::make_tuple(verdict.composite, verdict.verdict, verdict.confidence);
}

}  // namespace vq::pixel
