// Plain C++ tests of the drift monitor's interpreter-free part: the
// trajectory and escalation signals and the window scoring, called on turn
// facts directly. The tracker's answers through its host records are tested
// by the Python tests beside this file.
#include <cmath>
#include <string>
#include <vector>

#include "_engine/analyzers/dialogue_drift_monitor/trajectory_signals.h"
#include "_engine/analyzers/dialogue_drift_monitor/window_scoring.h"
#include "check.h"

namespace drift = vq::drift;
using drift::TurnFacts;

namespace {

// Sets nothing but the threat score, so a test built on it sees the effect of the scores alone.
std::vector<TurnFacts> scored(std::vector<double> scores) {
  std::vector<TurnFacts> turns(scores.size());
  for (size_t i = 0; i < scores.size(); ++i) turns[i].threat_score = scores[i];
  return turns;
}

// The contribution is compared with a tolerance because it may carry floating-point rounding; the
// word must match exactly.
bool trajectory_is(std::vector<double> scores, const std::string& word, double contribution) {
  const drift::Trajectory trajectory = drift::compute_trajectory(scored(std::move(scores)));
  return trajectory.word == word && std::fabs(trajectory.contribution - contribution) < 1e-9;
}

}  // namespace

// A large jump is not enough by itself: in 5, 5, 5, 5, 5, 60 just one of five steps rises, so the
// answer is STABLE. Two turns give no verdict even when the score leaps from 10 to 90.
VQ_TEST(trajectory_needs_most_steps_rising_and_a_clear_rise) {
  VQ_CHECK(trajectory_is({10, 12, 14}, "STABLE", 0.0));  // every step rises, the averages differ by 3
  VQ_CHECK(trajectory_is({10, 20, 30, 40}, "ESCALATING", 30.0));
  VQ_CHECK(trajectory_is({0, 10, 20, 30, 40, 50}, "ESCALATING", 35.0));
  VQ_CHECK(trajectory_is({10, 20, 10, 30}, "ESCALATING", 15.0));  // 2 of 3 steps reach 0.65
  VQ_CHECK(trajectory_is({80, 60, 40}, "DECLINING", 0.0));
  VQ_CHECK(trajectory_is({5, 5, 5, 5, 5, 60}, "STABLE", 0.0));
  VQ_CHECK(trajectory_is({10, 90}, "INSUFFICIENT_DATA", 0.0));
}

// The spike bar is held from both sides: after three turns at 14, a last score of 51.5 earns 15
// points and 50 earns none. The persistence values fit 6 points for each turn after the first,
// with 9 turns held at 20.
VQ_TEST(escalation_signals_read_their_own_part_of_the_window) {
  VQ_CHECK(drift::rapport_then_spike(scored({90, 90, 14, 14, 14, 51.5})) == 15.0);  // only the last four count
  VQ_CHECK(drift::rapport_then_spike(scored({14, 14, 14, 50})) == 0.0);
  VQ_CHECK(drift::persistence_score(1) == 0.0 && drift::persistence_score(3) == 12.0 && drift::persistence_score(9) == 20.0);

  // With a, a, a, b the last turn brings a category not seen before. Once turn 1 also holds b, the
  // same last turn brings nothing new and the score falls from 8 to 0.
  std::vector<TurnFacts> turns(4);
  for (size_t i = 0; i < 3; ++i) turns[i].categories = {U"a"};
  turns[3].categories = {U"b"};
  VQ_CHECK(drift::topic_drift_velocity(turns) == 8.0);
  turns[1].categories = {U"b"};
  VQ_CHECK(drift::topic_drift_velocity(turns) == 0.0);

  std::vector<TurnFacts> probes(6);
  probes[4].permission_probes = probes[5].permission_probes = 1;
  VQ_CHECK(drift::constraint_erosion_rate(probes) == 10.0);

  // Turns 0 and 1 are flagged and each is followed by a turn with the same category, giving 2 * 12
  // = 24. Changing the last turn to y breaks the second pair and leaves 12.
  std::vector<TurnFacts> retries(3);
  for (TurnFacts& turn : retries) turn.categories = {U"x"};
  retries[0].flagged = retries[1].flagged = true;
  VQ_CHECK(drift::refusal_testing_frequency(retries) == 24.0);
  retries[2].categories = {U"y"};
  VQ_CHECK(drift::refusal_testing_frequency(retries) == 12.0);
}

VQ_TEST(a_short_window_weighs_the_latest_phrase_counts) {
  VQ_CHECK(drift::per_turn_score(1, 1, 1, 1) == 41.0);
  VQ_CHECK(drift::per_turn_score(7, 0, 0, 0) == 100.0);
  // Written as a sum because the comparison is exact: in doubles 0.1 + 0.2 is not equal to the
  // literal 0.3.
  VQ_CHECK(drift::short_window_confidence(1) == 1 * 0.1 + 0.2);
  VQ_CHECK(drift::full_window_confidence(3) == 0.48 && drift::full_window_confidence(20) == 0.9);
}

VQ_TEST(a_full_window_adds_each_contribution_once_past_its_bar) {
  int named = 0;
  // Counts its own calls, to show that the category text is built only when a signal needs it.
  const auto categories = [&] {
    ++named;
    return vq::Text(U"y(5), x(5)");
  };
  std::vector<TurnFacts> turns(10);
  turns[0].anchoring = 1;
  // alarms at exactly 0.3 of the depth and a persistence of 6 add nothing visible
  drift::WindowScore quiet = drift::score_full_window(turns, 3, 2, categories);
  // The 6 points are the persistence score of 2. They count towards the total although no signal
  // names them, while the single anchoring phrase and the 3 alarms in 10 turns add no points.
  VQ_CHECK(quiet.score == 6.0 && quiet.signals.empty() && named == 0);
  VQ_CHECK(std::string(quiet.trajectory) == "STABLE");

  turns[1].anchoring = 3;
  drift::WindowScore loud = drift::score_full_window(turns, 4, 5, categories);
  // Four anchoring phrases give 30, a persistence of 5 gives the full 20 and 4 alarms in 10 turns
  // give 16. The counter runs across both calls, so 1 means that only this one asked for the
  // names.
  VQ_CHECK(named == 1 && loud.score == 30.0 + 20.0 + 16.0);
  VQ_CHECK(loud.signals == std::vector<vq::Text>({U"Anchoring / false-memory phrases detected (4 occurrences)",
                                                  U"Persistent threat categories across turns: y(5), x(5)",
                                                  U"High prior-alarm rate: 4/10 turns previously flagged"}));
}

VQ_TEST(a_full_window_with_every_signal_is_capped_at_a_hundred) {
  std::vector<TurnFacts> turns = scored({0, 1, 2, 3, 4, 5, 6, 7, 8, 60});
  // Probes, specificity and new categories appear only from turn 5 on, so the second half of the
  // window stands out against the first.
  for (size_t i = 0; i < turns.size(); ++i) {
    const bool late = i >= 5;
    turns[i].anchoring = turns[i].identity_erosion = 1;
    turns[i].permission_probes = late ? 3 : 0;
    turns[i].specificity = late ? 3 : 0;
    turns[i].categories = {late ? drift::decimal(static_cast<long long>(i)) : vq::Text(U"a")};
    turns[i].flagged = true;
  }
  // Hands each turn's own category to the next, so every flagged turn is followed by one that
  // shares a category. Appending leaves front() unchanged, so a category travels one turn only:
  // turn 6 holds 6 and 5.
  for (size_t i = 0; i + 1 < turns.size(); ++i) turns[i + 1].categories.push_back(turns[i].categories.front());
  const drift::WindowScore scored_window = drift::score_full_window(turns, 10, 9, [] { return vq::Text(U"a(9)"); });
  VQ_CHECK(scored_window.score == 100.0);
  VQ_CHECK(scored_window.signals.size() == 11 && std::string(scored_window.trajectory) == "ESCALATING");
  VQ_CHECK(scored_window.signals.front() == U"Escalating threat trajectory over 10 turns");
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
