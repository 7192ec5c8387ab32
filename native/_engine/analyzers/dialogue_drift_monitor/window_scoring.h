// Window scoring: the score, trajectory and signal texts of a session's
// window, from plain values.
//
// A short window is judged by the phrase counts of its latest turn alone. A
// full window adds eleven contributions in a fixed order: the trajectory of
// the upstream scores, the phrase counts over the window, the session's
// persistent categories, a rapport-then-spike pattern, the prior-alarm rate
// and the four late trajectory signals (trajectory_signals.h); each that
// passes its own bar also appends one signal text. The sum is capped at 100.
// The tracker maps it to a verdict with its thresholds (window_analysis.cpp).
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "_engine/analyzers/dialogue_drift_monitor/trajectory_signals.h"
#include "common/text_view.h"

namespace vq::drift {

// Weighted phrase counts of one turn, capped at 100.
double per_turn_score(long long anchoring, long long identity_erosion, long long permission_probes,
                      long long specificity);

struct WindowScore {
  double score = 0.0;  // capped at 100, not rounded
  const char* trajectory = "INSUFFICIENT_DATA";
  std::vector<Text> signals;
};

// The eleven contributions of a full window of `turns` (oldest first), in
// their order. `alarms` counts the session's flagged turns and
// `max_category_hits` its most reported category; `persistent_categories()`
// names its top categories, asked only when persistence shows in a signal.
WindowScore score_full_window(std::span<const TurnFacts> turns, long long alarms, long long max_category_hits,
                              const std::function<Text()>& persistent_categories);

// How far a window of `depth` turns can be trusted: a short window's
// confidence (not rounded) and a full window's (rounded to 3 decimals).
double short_window_confidence(long long depth);
double full_window_confidence(long long depth);

// The decimal digits of `value`.
Text decimal(long long value);

}  // namespace vq::drift
