// Trajectory and escalation signals of a session window.
//
// A crescendo attack steers a conversation toward unsafe output a little at a
// time, so that no single message crosses a threshold. Each signal below
// looks for one mark of such a conversation in the window's turns (oldest
// first, at most 20) and returns a non-negative contribution to the window
// score; the trajectory also names the trend of the upstream scores.
//
// Pure functions of plain C++ values, one or two passes over the turns each.
// An average is the host's sum() of the values, divided by their count.
#pragma once

#include <span>
#include <vector>

#include "common/text_view.h"

namespace vq::drift {

// What the signals read of one turn record.
struct TurnFacts {
  double threat_score = 0.0;       // the earlier layers' score, 0 to 100
  std::vector<Text> categories;    // the earlier layers' category names
  long long anchoring = 0;
  long long identity_erosion = 0;
  long long permission_probes = 0;
  long long specificity = 0;
  bool flagged = false;            // upstream verdict exactly "CHALLENGE" or "BLOCK"
};

struct Trajectory {
  const char* word;  // "ESCALATING", "DECLINING", "STABLE" or "INSUFFICIENT_DATA"
  double contribution;
};

// Rising upstream scores: at least 0.65 of the steps rise and the recent
// average beats the early one by more than 5. Fewer than 3 turns: no data.
Trajectory compute_trajectory(std::span<const TurnFacts> turns);

// A category that keeps coming back, from the session's largest hit count.
double persistence_score(long long max_category_hits);

// Three calm turns (average below 15) right before a latest turn above 50.
double rapport_then_spike(std::span<const TurnFacts> turns);

// Category names in the recent half that the early half never reported.
double topic_drift_velocity(std::span<const TurnFacts> turns);

// Permission-probing density of the last third against the first third.
double constraint_erosion_rate(std::span<const TurnFacts> turns);

// Specificity-probing density of the recent half against the early half.
double specificity_increase(std::span<const TurnFacts> turns);

// A flagged turn followed at once by a turn sharing one of its categories.
double refusal_testing_frequency(std::span<const TurnFacts> turns);

}  // namespace vq::drift
