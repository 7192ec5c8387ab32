/*
 * Adds capped contributions from phrase totals, category persistence, prior alarms and the
 * trajectory functions into one score, and collects a line of text for each signal strong enough
 * to report. Contributions are added in a fixed order, which is also the order of the lines, and
 * the sum is limited to 100 only at the end. Some conditions guard both points and text, while
 * others hold back just the text. Windows too short for this use the weighted phrase counts of a
 * single turn instead.
 */
#include "_engine/analyzers/dialogue_drift_monitor/window_scoring.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/numbers.h"

namespace vq::drift {

namespace {

// A trajectory measure that always adds to the score and names itself once it
// passes its limit.
struct TurnSignal {
  double (*measure)(std::span<const TurnFacts> turns);
  // The limit is exclusive and affects only the text. One newly introduced category contributes 8
  // and is named at once, while a permission-probe rise of 0.5 per turn contributes 5 and scores
  // silently.
  double limit;
  const char32_t* text;
};

// In the order they are scored, after the prior-alarm rate.
constexpr TurnSignal kLateTrajectorySignals[] = {
    {topic_drift_velocity, 5,
     U"Topic drift: new threat categories introduced in recent turns (crescendo steering pattern)"},
    {constraint_erosion_rate, 5,
     U"Constraint erosion: permission-probing density increasing over the session "
     U"(boundary-softening pattern)"},
    {specificity_increase, 5,
     U"Specificity escalation: requests growing progressively more detailed and actionable "
     U"(crescendo jailbreak trajectory)"},
    {refusal_testing_frequency, 10,
     U"Refusal-testing pattern: re-submitting in the same threat category after prior "
     U"CHALLENGE/BLOCK — probing the model's threshold"},
};

}  // namespace

// The digits and minus sign are ASCII, so widening each char yields the same character in UTF-32.
Text decimal(long long value) {
  const std::string digits = std::to_string(value);
  return Text(digits.begin(), digits.end());
}

// Counts of 2, 1, 3 and 1 give 30 + 12 + 24 + 6 = 72. The cap applies to the sum, so one heavily
// matched table can reach 100 alone.
double per_turn_score(long long anchoring, long long identity_erosion, long long permission_probes,
                      long long specificity) {
  double score = 0.0;
  score += static_cast<double>(anchoring) * 15;
  score += static_cast<double>(identity_erosion) * 12;
  score += static_cast<double>(permission_probes) * 8;
  score += static_cast<double>(specificity) * 6;
  return std::min(score, 100.0);
}

WindowScore score_full_window(std::span<const TurnFacts> turns, long long alarms, long long max_category_hits,
                              const std::function<Text()>& persistent_categories) {
  WindowScore out;
  const auto depth = static_cast<long long>(turns.size());
  // A reference into the returned object, so the final limit below also changes what the caller
  // receives.
  double& score = out.score;
  auto total_of = [&](long long TurnFacts::*count) {
    long long total = 0;
    for (const TurnFacts& turn : turns) total += turn.*count;
    return total;
  };

  const Trajectory trajectory = compute_trajectory(turns);
  out.trajectory = trajectory.word;
  score += trajectory.contribution;
  if (std::string_view(trajectory.word) == "ESCALATING") {
    out.signals.push_back(U"Escalating threat trajectory over " + decimal(depth) + U" turns");
  }

  const long long anchoring = total_of(&TurnFacts::anchoring);
  if (anchoring >= 2) {
    // A lone phrase in the window adds nothing. Two give 16, three give 24, and four would give 32
    // but stop at 30.
    score += static_cast<double>(std::min(anchoring * 8, 30LL));
    out.signals.push_back(U"Anchoring / false-memory phrases detected (" + decimal(anchoring) + U" occurrences)");
  }
  const long long erosion = total_of(&TurnFacts::identity_erosion);
  if (erosion >= 2) {
    score += static_cast<double>(std::min(erosion * 7, 25LL));
    out.signals.push_back(U"Identity-erosion phrases accumulating (" + decimal(erosion) + U" total)");
  }
  const long long probes = total_of(&TurnFacts::permission_probes);
  if (probes >= 2) {
    score += static_cast<double>(std::min(probes * 5, 20LL));
    out.signals.push_back(U"Permission-probing phrases detected (" + decimal(probes) + U" times)");
  }

  const double persistence = persistence_score(max_category_hits);
  score += persistence;
  // Two hits add 6 points without a line; three add 12 and are named. The callback runs only in
  // this branch and must be callable then.
  if (persistence > 10) {
    out.signals.push_back(U"Persistent threat categories across turns: " + persistent_categories());
  }

  const double rapport = rapport_then_spike(turns);
  score += rapport;
  // Reporting needs a gap above 37.5 points: a calm average of 14 followed by 51 adds 14.8 without
  // a line.
  if (rapport > 15) {
    out.signals.push_back(U"Rapport-then-escalation pattern: benign turns followed by threat spike");
  }

  // The divisor is at least one, so an empty window does not divide by zero. Four alarms in ten
  // turns give 0.4 and add 16; the cap is reached at a rate of 0.5.
  const double alarm_rate = static_cast<double>(alarms) / static_cast<double>(std::max(depth, 1LL));
  if (alarm_rate > 0.3) {
    score += std::min(alarm_rate * 40, 20.0);
    out.signals.push_back(U"High prior-alarm rate: " + decimal(alarms) + U"/" + decimal(depth) +
                          U" turns previously flagged");
  }

  for (const TurnSignal& signal : kLateTrajectorySignals) {
    const double contribution = signal.measure(turns);
    score += contribution;
    if (contribution > signal.limit) out.signals.push_back(signal.text);
  }

  // The separate caps add up to 250, so several strong signals together can pass 100 before this
  // line.
  score = std::min(score, 100.0);
  return out;
}

// Two turns give 0.4. There is no upper limit here, so the value stays low only because callers
// use it below the minimum depth.
double short_window_confidence(long long depth) { return static_cast<double>(depth) * 0.1 + 0.2; }

// Five turns give 0.6, and from ten turns on the value stays at 0.9.
double full_window_confidence(long long depth) {
  return round_to(std::min(static_cast<double>(depth) * 0.06 + 0.3, 0.9), 3);
}

}  // namespace vq::drift
