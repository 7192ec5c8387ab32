// Window analysis: a session's window read from its host records, scored
// (window_scoring.h) and made the result record of one analyze call.
#include <algorithm>
#include <string>
#include <string_view>

#include "_engine/analyzers/dialogue_drift_monitor/dialogue_drift_monitor.h"
#include "_engine/analyzers/dialogue_drift_monitor/window_scoring.h"
#include "common/host_ops.h"
#include "common/numbers.h"
#include "common/text.h"

namespace vq::drift {

namespace {

using namespace nb::literals;

// The top two categories as "name(hits)", joined by ", ".
Text persistent_categories_text(nb::handle counts) {
  // Gives text such as "first(4), second(2)", and an empty string when there are no categories.
  Text joined;
  for (const auto& [name, hits] : top_categories(counts, 2)) {
    if (!joined.empty()) joined += U", ";
    joined += to_text(name) + U"(" + decimal(hits) + U")";
  }
  return joined;
}

nb::dict session_metadata(nb::handle window) {
  nb::dict metadata;
  metadata["session_id"] = window.attr("session_id");
  return metadata;
}

// Scores the latest turn alone, because too few turns exist to compare; earlier ones reach the
// result only through the depth and the cumulative stats. Poisoning is reported as false here
// whatever the verdict, which is judged from that one turn's score.
nb::object short_window_result(nb::handle self, nb::handle window, nb::handle latest,
                               Py_ssize_t depth, long long min_turns) {
  const double per_turn_score = score_per_turn_signals(latest);
  nb::list reasoning;
  reasoning.append(nb::str(("Only " + std::to_string(depth) + " turn(s) in window; minimum " +
                            std::to_string(min_turns) +
                            " required for trajectory analysis — Principle 19 (Sacred Humility)")
                               .c_str()));
  return module_state().result_record(
      "is_poisoning_detected"_a = false,
      "poisoning_score"_a = round_to(per_turn_score, 2),
      "verdict"_a = threshold_verdict(self, per_turn_score),
      "confidence"_a = short_window_confidence(depth),
      "trajectory"_a = "INSUFFICIENT_DATA",
      "window_depth"_a = depth,
      "signals"_a = nb::list(),
      "reasoning"_a = reasoning,
      "cumulative_stats"_a = build_cumulative_stats(window),
      "metadata"_a = session_metadata(window));
}

nb::object full_window_result(nb::handle self, nb::handle window, const nb::list& turns) {
  // Host records become plain values once, here, so the signal functions can pass over the turns
  // repeatedly without further attribute reads or conversion errors.
  const std::vector<TurnFacts> facts = read_turn_facts(turns);
  const nb::object counts = window.attr("category_hit_counts");
  // Alarms come from the window's own counters, not from the flagged turns in the facts, so the
  // two are independent inputs to the scoring.
  const long long alarms = as_integer(window.attr("block_count"), "ConversationWindow.block_count") +
                           as_integer(window.attr("challenge_count"), "ConversationWindow.challenge_count");
  // The category text is passed as a callback because it is needed only when the persistence
  // signal is reported. It captures the counts by reference, which is sound because they outlive
  // this call.
  const WindowScore scored = score_full_window(facts, alarms, max_category_hits(counts),
                                               [&] { return persistent_categories_text(counts); });

  const auto depth = static_cast<Py_ssize_t>(facts.size());
  const double confidence = full_window_confidence(depth);
  // The verdict is taken from the unrounded score; rounding to two places applies only to the
  // reported number, so it cannot push a score over a threshold.
  const char* verdict = threshold_verdict(self, scored.score);
  nb::list signals;
  for (const Text& signal : scored.signals) signals.append(from_text(signal));
  const nb::str trajectory(scored.trajectory);
  // The reasoning shows at most five signals, in the order given, so the scoring order decides
  // which appear there. The result record still carries them all.
  nb::list reasoning = build_reasoning(self, signals, nb::str(verdict), scored.score, trajectory, depth);

  // Wrapping the verdict in a string_view compares its characters; comparing two char pointers
  // would compare addresses.
  return module_state().result_record(
      "is_poisoning_detected"_a = std::string_view(verdict) != "ALLOW",
      "poisoning_score"_a = round_to(scored.score, 2),
      "verdict"_a = verdict,
      "confidence"_a = confidence,
      "trajectory"_a = trajectory,
      "window_depth"_a = depth,
      "signals"_a = signals,
      "reasoning"_a = reasoning,
      "cumulative_stats"_a = build_cumulative_stats(window),
      "metadata"_a = session_metadata(window));
}

// A phrase count of a turn record, which its owner may have replaced.
// `qualified` is "TurnRecord.<field>", the name a wrong value's error gives;
// the field is its tail, so every turn is read without building a string.
long long turn_count(nb::handle turn, const char* qualified) {
  // The prefix is 11 characters, so "TurnRecord.specificity_signals" reads the attribute
  // "specificity_signals". Every name passed in must start with exactly this prefix, or the offset
  // lands on the wrong text.
  constexpr std::string_view kRecord = "TurnRecord.";
  return as_integer(turn.attr(qualified + kRecord.size()), qualified);
}

// Category names keep their order and duplicates; the signals that compare names build sets from
// them. A value that fails conversion raises out of the whole analysis instead of being counted as
// zero.
TurnFacts read_turn(nb::handle turn) {
  TurnFacts facts;
  facts.threat_score = as_double(turn.attr("threat_score"));
  for (nb::handle name : turn.attr("threat_categories")) facts.categories.push_back(to_text(name));
  facts.anchoring = turn_count(turn, "TurnRecord.anchoring_signals");
  facts.identity_erosion = turn_count(turn, "TurnRecord.identity_erosion_signals");
  facts.permission_probes = turn_count(turn, "TurnRecord.permission_probe_signals");
  facts.specificity = turn_count(turn, "TurnRecord.specificity_signals");
  const nb::object verdict = turn.attr("verdict");
  facts.flagged = is_word(verdict, "CHALLENGE") || is_word(verdict, "BLOCK");
  return facts;
}

}  // namespace

// Keeps the order of the records, which must be oldest first: reversing them would turn an
// escalation into a decline.
std::vector<TurnFacts> read_turn_facts(nb::handle turns) {
  std::vector<TurnFacts> facts;
  for (nb::handle turn : turns) facts.push_back(read_turn(turn));
  return facts;
}

double score_per_turn_signals(nb::handle turn) {
  // The counts are read in separate statements because C++ leaves the order of argument evaluation
  // open. With several bad fields, the error therefore names the first in this order.
  const long long anchoring = turn_count(turn, "TurnRecord.anchoring_signals");
  const long long identity_erosion = turn_count(turn, "TurnRecord.identity_erosion_signals");
  const long long permission_probes = turn_count(turn, "TurnRecord.permission_probe_signals");
  return per_turn_score(anchoring, identity_erosion, permission_probes,
                        turn_count(turn, "TurnRecord.specificity_signals"));
}

nb::object analyse_window(nb::handle self, nb::handle window, nb::handle latest) {
  // The list is taken once, so the depth tested below and the turns scored afterwards come from
  // the same object.
  const nb::list turns(nb::object(window.attr("turns")));
  const auto depth = static_cast<Py_ssize_t>(nb::len(turns));
  // The minimum is looked up on every call, so a changed module global applies from the next turn.
  // With a minimum of 3, two turns take the short path and three the full one.
  const long long min_turns =
      as_integer(module_state().globals.get("_MIN_TURNS_FOR_TRAJECTORY"), "_MIN_TURNS_FOR_TRAJECTORY");
  if (depth < min_turns) return short_window_result(self, window, latest, depth, min_turns);
  return full_window_result(self, window, turns);
}

}  // namespace vq::drift
