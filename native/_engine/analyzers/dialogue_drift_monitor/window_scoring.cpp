// Window scoring: a session's window becomes the result of one analyze call.
//
// A short window is scored from the phrase counts of its latest turn. A full
// window adds eleven contributions in a fixed order; each that passes its own
// bar also appends one signal text. The sum is capped at 100 and mapped to a
// verdict with the tracker's thresholds.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "_engine/analyzers/dialogue_drift_monitor/dialogue_drift_monitor.h"
#include "common/host_ops.h"
#include "common/numbers.h"

namespace vq::drift {

namespace {

using namespace nb::literals;

// A trajectory measure that always adds to the score and names itself once it
// passes its limit.
struct TurnSignal {
  double (*measure)(std::span<const TurnFacts> turns);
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

Text decimal(long long value) {
  const std::string digits = std::to_string(value);
  return Text(digits.begin(), digits.end());
}

struct WindowScore {
  double score = 0.0;  // capped at 100, not rounded
  const char* trajectory = "INSUFFICIENT_DATA";
  std::vector<Text> signals;
};

// The eleven contributions of a full window, in their order.
WindowScore score_full_window(std::span<const TurnFacts> turns, long long alarms,
                              long long max_hits, const std::function<Text()>& persistent_categories) {
  WindowScore out;
  const auto depth = static_cast<long long>(turns.size());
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
    score += static_cast<double>(std::min(anchoring * 8, 30LL));
    out.signals.push_back(U"Anchoring / false-memory phrases detected (" + decimal(anchoring) +
                          U" occurrences)");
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

  const double persistence = persistence_score(max_hits);
  score += persistence;
  if (persistence > 10) {
    out.signals.push_back(U"Persistent threat categories across turns: " + persistent_categories());
  }

  const double rapport = rapport_then_spike(turns);
  score += rapport;
  if (rapport > 15) {
    out.signals.push_back(U"Rapport-then-escalation pattern: benign turns followed by threat spike");
  }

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

  score = std::min(score, 100.0);
  return out;
}

// The top two categories as "name(hits)", joined by ", ".
Text persistent_categories_text(nb::handle counts) {
  Text joined;
  for (const auto& [name, hits] : top_categories(counts, 2)) {
    if (!joined.empty()) joined += U", ";
    joined += to_text(name) + U"(" + decimal(hits) + U")";
  }
  return joined;
}

// Thresholds are read through the instance at every use, so that an instance
// or a subclass may move them, and compared as the host compares: a threshold
// that does not compare with a float raises the host's TypeError.
bool reaches(double score, nb::handle self, const char* threshold) {
  return at_least(nb::float_(score), self.attr(threshold));
}

const char* verdict_of(nb::handle self, double score) {
  if (reaches(score, self, "BLOCK_THRESHOLD")) return "BLOCK";
  if (reaches(score, self, "CHALLENGE_THRESHOLD")) return "CHALLENGE";
  return "ALLOW";
}

nb::dict session_metadata(nb::handle window) {
  nb::dict metadata;
  metadata["session_id"] = window.attr("session_id");
  return metadata;
}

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
      "verdict"_a = verdict_of(self, per_turn_score),
      "confidence"_a = static_cast<double>(depth) * 0.1 + 0.2,
      "trajectory"_a = "INSUFFICIENT_DATA",
      "window_depth"_a = depth,
      "signals"_a = nb::list(),
      "reasoning"_a = reasoning,
      "cumulative_stats"_a = build_cumulative_stats(window),
      "metadata"_a = session_metadata(window));
}

nb::object full_window_result(nb::handle self, nb::handle window, const nb::list& turns) {
  const std::vector<TurnFacts> facts = read_turn_facts(turns);
  const nb::object counts = window.attr("category_hit_counts");
  const long long alarms = as_integer(window.attr("block_count"), "ConversationWindow.block_count") +
                           as_integer(window.attr("challenge_count"), "ConversationWindow.challenge_count");
  const WindowScore scored = score_full_window(facts, alarms, max_category_hits(counts),
                                               [&] { return persistent_categories_text(counts); });

  const auto depth = static_cast<Py_ssize_t>(facts.size());
  const double confidence = round_to(std::min(static_cast<double>(depth) * 0.06 + 0.3, 0.9), 3);
  const char* verdict = verdict_of(self, scored.score);
  nb::list signals;
  for (const Text& signal : scored.signals) signals.append(from_text(signal));
  const nb::str trajectory(scored.trajectory);
  nb::list reasoning = build_reasoning(self, signals, nb::str(verdict), scored.score, trajectory, depth);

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
  constexpr std::string_view kRecord = "TurnRecord.";
  return as_integer(turn.attr(qualified + kRecord.size()), qualified);
}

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

std::vector<TurnFacts> read_turn_facts(nb::handle turns) {
  std::vector<TurnFacts> facts;
  for (nb::handle turn : turns) facts.push_back(read_turn(turn));
  return facts;
}

double score_per_turn_signals(nb::handle turn) {
  double score = 0.0;
  score += static_cast<double>(turn_count(turn, "TurnRecord.anchoring_signals")) * 15;
  score += static_cast<double>(turn_count(turn, "TurnRecord.identity_erosion_signals")) * 12;
  score += static_cast<double>(turn_count(turn, "TurnRecord.permission_probe_signals")) * 8;
  score += static_cast<double>(turn_count(turn, "TurnRecord.specificity_signals")) * 6;
  return std::min(score, 100.0);
}

nb::object analyse_window(nb::handle self, nb::handle window, nb::handle latest) {
  const nb::list turns(nb::object(window.attr("turns")));
  const auto depth = static_cast<Py_ssize_t>(nb::len(turns));
  const long long min_turns =
      as_integer(module_state().globals.get("_MIN_TURNS_FOR_TRAJECTORY"), "_MIN_TURNS_FOR_TRAJECTORY");
  if (depth < min_turns) return short_window_result(self, window, latest, depth, min_turns);
  return full_window_result(self, window, turns);
}

}  // namespace vq::drift
