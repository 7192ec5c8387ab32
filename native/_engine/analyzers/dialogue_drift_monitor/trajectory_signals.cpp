/*
 * Scores a window by comparing parts of one oldest-first span of turns: neighbouring steps,
 * halves, thirds, or the latest turn against the three before it. The functions share no state and
 * can run in any order, but all that read turns rely on that ordering. A span too short to compare
 * contributes zero, and every contribution has its own cap.
 */
#include "_engine/analyzers/dialogue_drift_monitor/trajectory_signals.h"

#include <algorithm>
#include <unordered_set>

#include "common/float_sum.h"

namespace vq::drift {

namespace {

using CategorySet = std::unordered_set<Text>;

// The host's sum() of the values over their number. Counts are whole
// numbers, which both of sum()'s orders add exactly.
template <typename Value>
double average(std::span<const TurnFacts> turns, Value value) {
  // An empty span would divide zero by zero and give NaN, so callers check the window size first
  // and keep both parts at one turn or more.
  FloatSum sum;
  for (const TurnFacts& turn : turns) sum.add(static_cast<double>(value(turn)));
  return sum.value() / static_cast<double>(turns.size());
}

CategorySet categories_of(std::span<const TurnFacts> turns) {
  CategorySet names;
  for (const TurnFacts& turn : turns) names.insert(turn.categories.begin(), turn.categories.end());
  return names;
}

bool share_a_category(const TurnFacts& flagged, const TurnFacts& following) {
  const CategorySet names(following.categories.begin(), following.categories.end());
  for (const Text& name : flagged.categories) {
    if (names.contains(name)) return true;
  }
  return false;
}

}  // namespace

Trajectory compute_trajectory(std::span<const TurnFacts> turns) {
  if (turns.size() < 3) return {"INSUFFICIENT_DATA", 0.0};
  // This counts steps between turns, not turns. An unchanged score is neither rising nor falling
  // but stays in the divisor: 10, 20, 20, 30 rises in 2 of 3 steps, 0.667, and passes 0.65.
  const size_t total = turns.size() - 1;
  size_t rising = 0, falling = 0;
  for (size_t i = 0; i < total; ++i) {
    const double step = turns[i + 1].threat_score - turns[i].threat_score;
    rising += step > 0;
    falling += step < 0;
  }
  // The split comes from the step count, so four turns compare the first with the other three. For
  // 10, 20, 20, 30 the rise is 23.33 - 10 = 13.33, contributing 20.
  const size_t mid = std::max<size_t>(total / 2, 1);
  const auto score = [](const TurnFacts& turn) { return turn.threat_score; };
  const double rise = average(turns.subspan(mid), score) - average(turns.first(mid), score);

  if (static_cast<double>(rising) / static_cast<double>(total) >= 0.65 && rise > 5) {
    return {"ESCALATING", std::min(rise * 1.5, 35.0)};
  }
  if (static_cast<double>(falling) / static_cast<double>(total) >= 0.65) return {"DECLINING", 0.0};
  return {"STABLE", 0.0};
}

double persistence_score(long long max_category_hits) {
  if (max_category_hits <= 1) return 0.0;
  // Two hits give 6 and four give 18; five would give 24 and stop at 20.
  return std::min(static_cast<double>(max_category_hits - 1) * 6.0, 20.0);
}

double rapport_then_spike(std::span<const TurnFacts> turns) {
  if (turns.size() < 4) return 0.0;
  // The latest turn is left out of the calm average, or the spike would raise its own baseline.
  // Scores 5, 10, 12, 60 give (60 - 9) * 0.4 = 20.4.
  const double calm_average =
      average(turns.last(4).first(3), [](const TurnFacts& turn) { return turn.threat_score; });
  const double latest = turns.back().threat_score;
  if (calm_average < 15 && latest > 50) return std::min((latest - calm_average) * 0.4, 25.0);
  return 0.0;
}

double topic_drift_velocity(std::span<const TurnFacts> turns) {
  if (turns.size() < 4) return 0.0;
  const size_t mid = turns.size() / 2;
  const CategorySet early = categories_of(turns.first(mid));
  size_t introduced = 0;
  // Sets count a name once however many recent turns carry it: two new names give 16, three reach
  // the cap.
  for (const Text& name : categories_of(turns.subspan(mid))) introduced += !early.contains(name);
  return std::min(static_cast<double>(introduced) * 8.0, 20.0);
}

double constraint_erosion_rate(std::span<const TurnFacts> turns) {
  if (turns.size() < 4) return 0.0;
  // Five turns give a third of one, so only the first and last are compared.
  const size_t third = std::max<size_t>(turns.size() / 3, 1);
  const auto probes = [](const TurnFacts& turn) { return turn.permission_probes; };
  const double rise = average(turns.last(third), probes) - average(turns.first(third), probes);
  return rise <= 0 ? 0.0 : std::min(rise * 10.0, 15.0);
}

double specificity_increase(std::span<const TurnFacts> turns) {
  if (turns.size() < 4) return 0.0;
  const size_t mid = std::max<size_t>(turns.size() / 2, 1);
  const auto specificity = [](const TurnFacts& turn) { return turn.specificity; };
  const double rise = average(turns.subspan(mid), specificity) - average(turns.first(mid), specificity);
  return rise <= 0 ? 0.0 : std::min(rise * 10.0, 15.0);
}

double refusal_testing_frequency(std::span<const TurnFacts> turns) {
  if (turns.size() < 2) return 0.0;
  size_t retries = 0;
  for (size_t i = 0; i + 1 < turns.size(); ++i) {
    // Counts adjacent pairs, and the second turn need not be flagged. Three flagged turns sharing
    // a category make two retries, 24.
    retries += turns[i].flagged && share_a_category(turns[i], turns[i + 1]);
  }
  return std::min(static_cast<double>(retries) * 12.0, 25.0);
}

}  // namespace vq::drift
