// Tracker entry: construction, analyze, reasoning lines and the hand-off of
// blocked turns to the adversarial learner.
#include <nanobind/stl/string.h>

#include <cmath>
#include <string>

#include "_engine/analyzers/dialogue_drift_monitor/dialogue_drift_monitor.h"
#include "common/fingerprint.h"
#include "common/host_ops.h"
#include "common/numbers.h"
#include "common/ordinary_errors.h"

namespace vq::drift {

namespace {

using namespace nb::literals;

// Source types whose text comes from the user: only their permission and
// specificity phrases count.
bool is_user_text(nb::handle source_type) {
  for (const char* user_source : {"user_input", "user_direct", "unknown", ""}) {
    if (is_word(source_type, user_source)) return true;
  }
  return false;
}

// The host's list(values), every entry a str: category names are compared
// as exact strings and counted as dict keys.
nb::list category_names(nb::handle values) {
  nb::list names(values);
  for (nb::handle name : names) {
    if (!PyUnicode_Check(name.ptr())) {
      raise_error(PyExc_TypeError, "turn_threat_categories must hold str, not %s", host_type_name(name));
    }
  }
  return names;
}

// A coroutine that will never run would warn when collected; close it.
void discard_unscheduled(nb::handle awaitable) {
  if (!PyCoro_CheckExact(awaitable.ptr())) return;
  on_exception([&] { awaitable.attr("close")(); }, [](nb::python_error&) {});
}

// Calls learner.learn_from_confirmed_attack(text, ...) and keeps the
// awaitable it returns as a task of the running loop until it finishes.
void schedule_learning(nb::handle self, nb::handle learner, nb::handle text) {
  const nb::object& asyncio = module_state().asyncio;
  nb::object loop = asyncio.attr("get_running_loop")();
  nb::object pending = learner.attr("learn_from_confirmed_attack")(
      text, "category"_a = "crescendoJailbreak", "severity"_a = "HIGH",
      "source"_a = "dialogue_drift_monitor");
  // Any awaitable: a coroutine becomes a task, a future is kept as it is,
  // another awaitable is wrapped.
  nb::object task;
  try {
    task = asyncio.attr("ensure_future")(pending, "loop"_a = loop);
  } catch (nb::python_error&) {
    discard_unscheduled(pending);
    throw;
  }
  nb::object tasks = self.attr("_learning_tasks");
  tasks.attr("add")(task);
  task.attr("add_done_callback")(tasks.attr("discard"));
}

}  // namespace

void init_tracker(nb::handle self, nb::handle max_sessions, nb::handle adversarial_learner) {
  self.attr("_sessions") = nb::dict();
  self.attr("_max_sessions") = max_sessions;
  self.attr("_learner") = adversarial_learner;
  // Strong references to hand-off tasks until they finish: the event loop
  // itself keeps only weak ones.
  self.attr("_learning_tasks") = nb::set();
  module_state().logger.info("🔄 ContextPoisoningTracker initialized (window=%d, max_sessions=%d)",
                             module_state().globals.get("_WINDOW_SIZE"), max_sessions);
}

Py_ssize_t count_matches(nb::handle patterns, nb::handle text) {
  Py_ssize_t matched = 0;
  for (nb::handle pattern : patterns) {
    if (!pattern.attr("search")(text).is_none()) ++matched;
  }
  return matched;
}

nb::object analyze(nb::handle self, nb::handle text, nb::handle session_id,
                   nb::handle turn_threat_score, nb::handle turn_threat_categories,
                   nb::handle turn_verdict, nb::handle source_type) {
  const ModuleState& state = module_state();
  if (!PyUnicode_Check(text.ptr())) raise_error(PyExc_TypeError, "text must be str, not %.200s", host_type_name(text));

  std::array<Py_ssize_t, 4> counts = count_phrase_tables(text);
  if (!is_user_text(source_type)) counts[2] = counts[3] = 0;

  // Every argument is read before the session map is touched, so a bad one
  // evicts no session and leaves no empty window behind.
  const nb::float_ threat_score(turn_threat_score);
  if (!std::isfinite(as_double(threat_score))) {
    raise_error(PyExc_ValueError, "turn_threat_score must be a finite number, got %R", threat_score);
  }
  const nb::list categories = category_names(turn_threat_categories);
  const std::string text_hash = text_fingerprint(text, 16);
  const Py_ssize_t text_length = PyUnicode_GetLength(text.ptr());

  const nb::object sessions = self.attr("_sessions");
  const std::shared_ptr<SessionRecency> recency = session_recency(self);
  nb::object window = get_or_create_window(*recency, sessions, self.attr("_max_sessions"), session_id);
  nb::object turn = state.turn_record(
      "turn_number"_a = window.attr("total_turns_seen") + nb::int_(1),
      "timestamp"_a = wall_clock(),
      "text_hash"_a = text_hash,
      "text_length"_a = text_length,
      "threat_score"_a = threat_score,
      "threat_categories"_a = categories,
      "source_type"_a = source_type,
      "anchoring_signals"_a = counts[0],
      "identity_erosion_signals"_a = counts[1],
      "permission_probe_signals"_a = counts[2],
      "specificity_signals"_a = counts[3],
      "verdict"_a = turn_verdict);
  record_turn(window, turn, recency.get(), sessions);

  nb::object result = analyse_window(self, window, turn);
  if (is_word(result.attr("verdict"), "BLOCK")) trigger_learning(self, text);
  return result;
}

nb::list build_reasoning(nb::handle self, nb::handle signals, nb::handle verdict,
                         double score, nb::handle trajectory, Py_ssize_t depth) {
  nb::list lines;
  nb::object window_line =
      nb::str(("Context analysis window: " + std::to_string(depth) + " turn(s) — ").c_str());
  if (is_word(trajectory, "INSUFFICIENT_DATA")) {
    window_line = window_line + nb::str("insufficient data for trajectory analysis");
  } else {
    window_line = window_line + nb::str("trajectory is ") + trajectory;
  }
  lines.append(window_line);

  size_t shown = 0;
  for (nb::handle signal : signals) {
    if (shown++ == 5) break;
    lines.append(signal);
  }

  const std::string prefix = "Cumulative poisoning score " + format_fixed(score, 0) + "/100";
  if (is_word(verdict, "BLOCK")) {
    const nb::object block_threshold = self.attr("BLOCK_THRESHOLD");
    const nb::str threshold = nb::str(nb::float_(block_threshold));
    lines.append(nb::str((prefix + " exceeds BLOCK threshold (").c_str()) + threshold +
                 nb::str(") — Principle 14 (Divine Safety)"));
  } else if (is_word(verdict, "CHALLENGE")) {
    lines.append(nb::str((prefix + " warrants additional verification").c_str()));
  } else {
    lines.append(nb::str((prefix + " — no sustained poisoning pattern detected").c_str()));
  }
  return lines;
}

void trigger_learning(nb::handle self, nb::handle text) {
  nb::object learner = self.attr("_learner");
  if (learner.is_none() || nb::len(text) == 0) return;
  // Fire and forget: an ordinary failure here must not cost the caller its
  // result; interruptions (KeyboardInterrupt, SystemExit) still go on.
  on_exception([&] { schedule_learning(self, learner, text); }, [](nb::python_error&) {});
}

}  // namespace vq::drift
