// Window scoring: a session's window becomes the result of one analyze call.
//
// A window shorter than the module's _MIN_TURNS_FOR_TRAJECTORY is scored from
// the phrase counts of its latest turn alone and never claims a detection.
#include <algorithm>
#include <string>

#include "_engine/analyzers/dialogue_drift_monitor/dialogue_drift_monitor.h"
#include "common/numbers.h"

namespace vq::drift {

namespace {

using namespace nb::literals;

const char* verdict_for(double score, double block_threshold, double challenge_threshold) {
  if (score >= block_threshold) return "BLOCK";
  if (score >= challenge_threshold) return "CHALLENGE";
  return "ALLOW";
}

// Read through the instance at every use, so that an instance or a subclass
// may move them.
double threshold(nb::handle self, const char* name) { return nb::cast<double>(self.attr(name)); }

nb::dict session_metadata(nb::handle window) {
  nb::dict metadata;
  metadata["session_id"] = window.attr("session_id");
  return metadata;
}

nb::object short_window_result(nb::handle self, nb::handle window, nb::handle latest,
                               Py_ssize_t depth, long long min_turns) {
  const double per_turn_score = score_per_turn_signals(latest);
  const char* verdict = verdict_for(per_turn_score, threshold(self, "BLOCK_THRESHOLD"),
                                    threshold(self, "CHALLENGE_THRESHOLD"));
  nb::list reasoning;
  reasoning.append(nb::str(("Only " + std::to_string(depth) + " turn(s) in window; minimum " +
                            std::to_string(min_turns) +
                            " required for trajectory analysis — Principle 19 (Sacred Humility)")
                               .c_str()));
  return module_state().result_record(
      "is_poisoning_detected"_a = false,
      "poisoning_score"_a = round_to(per_turn_score, 2),
      "verdict"_a = verdict,
      "confidence"_a = static_cast<double>(depth) * 0.1 + 0.2,
      "trajectory"_a = "INSUFFICIENT_DATA",
      "window_depth"_a = depth,
      "signals"_a = nb::list(),
      "reasoning"_a = reasoning,
      "cumulative_stats"_a = build_cumulative_stats(window),
      "metadata"_a = session_metadata(window));
}

}  // namespace

double score_per_turn_signals(nb::handle turn) {
  double score = 0.0;
  score += static_cast<double>(nb::cast<long long>(turn.attr("anchoring_signals")) * 15);
  score += static_cast<double>(nb::cast<long long>(turn.attr("identity_erosion_signals")) * 12);
  score += static_cast<double>(nb::cast<long long>(turn.attr("permission_probe_signals")) * 8);
  score += static_cast<double>(nb::cast<long long>(turn.attr("specificity_signals")) * 6);
  return std::min(score, 100.0);
}

nb::object analyse_window(nb::handle self, nb::handle window, nb::handle latest) {
  const Py_ssize_t depth = nb::len(nb::object(window.attr("turns")));
  const long long min_turns =
      nb::cast<long long>(module_state().module.attr("_MIN_TURNS_FOR_TRAJECTORY"));
  // Full-window scoring follows; until then every window is judged by its
  // latest turn.
  return short_window_result(self, window, latest, depth, min_turns);
}

}  // namespace vq::drift
