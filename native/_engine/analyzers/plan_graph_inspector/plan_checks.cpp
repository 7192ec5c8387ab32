#include "_engine/analyzers/plan_graph_inspector/plan_checks.h"

#include <algorithm>

#include "common/multi_literal_search.h"
#include "common/numbers.h"

namespace vq::plan_graph {

namespace {

constexpr double kFanoutBasePoints = 10.0;
constexpr double kFanoutPointsPerNode = 0.5;
constexpr double kFanoutCap = 20.0;
// Beyond this many plans the newest count alone is too easy to game, so the
// window must also grow between its three oldest and three newest plans.
constexpr size_t kShortWindow = 5;
constexpr size_t kWindowEdge = 3;

}  // namespace

double fanout_points(size_t node_count, double fanout_nodes) {
  const double points = kFanoutBasePoints + (static_cast<double>(node_count) - fanout_nodes) * kFanoutPointsPerNode;
  return std::min(points, kFanoutCap);
}

double plan_confidence(double score) { return round_to(std::min(0.5 + score / 200.0, 0.95), 3); }

size_t count_unnamed(const std::vector<Text>& names, TextView summary) {
  const std::vector<bool> named =
      MultiLiteralSearch(names, MultiLiteralSearch::Case::kExact).occurring(StoredText(summary));
  return static_cast<size_t>(std::count(named.begin(), named.end(), false));
}

bool window_is_rising(std::span<const long long> counts) {
  const bool newest_above_oldest = counts.back() > counts.front();
  if (counts.size() <= kShortWindow) return newest_above_oldest;
  long long oldest_sum = 0;
  long long newest_sum = 0;
  for (size_t i = 0; i < kWindowEdge; ++i) {
    oldest_sum += counts[i];
    newest_sum += counts[counts.size() - 1 - i];
  }
  return newest_above_oldest && newest_sum > oldest_sum;
}

}  // namespace vq::plan_graph
