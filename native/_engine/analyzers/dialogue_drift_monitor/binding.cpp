// Host surface of the dialogue drift monitor: the module's constants, phrase
// tables and records (load_module), then the ContextPoisoningTracker class.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/dialogue_drift_monitor/dialogue_drift_monitor.h"
#include "common/host_class.h"
#include "common/imports.h"
#include "common/module_entry.h"
#include "common/parameters.h"

namespace nb = nanobind;
namespace drift = vq::drift;

namespace {

// The escalation signals, each reading what it needs of the turn records.
template <typename Signal>
void define_turns_signal(const nb::scope& scope, const char* name, Signal signal) {
  // Binds one signal as a method that takes self and `turns`. The lambda holds its own copy of
  // `signal`, since the bound function outlives this call, and leaves self unused: the result
  // rests on the `turns` argument, whose facts are read afresh at every call.
  nb::cpp_function(
      [signal](nb::handle, nb::handle turns) { return signal(drift::read_turn_facts(turns)); },
      nb::is_method(), scope, nb::name(name), nb::arg("turns"));
}

void define_signal_operations(const nb::scope& scope) {
  nb::cpp_function(
      [](nb::handle, nb::handle turns) {
        // The trajectory comes back as a C++ struct, so it is handed to the host as a pair: the
        // word first, its contribution second.
        const drift::Trajectory trajectory = drift::compute_trajectory(drift::read_turn_facts(turns));
        return nb::make_tuple(nb::str(trajectory.word), trajectory.contribution);
      },
      nb::is_method(), scope, nb::name("_compute_trajectory"), nb::arg("turns"));
  nb::cpp_function(
      [](nb::handle, nb::handle window) {
        // Only the window's `category_hit_counts` goes into this score; a window without that
        // attribute raises AttributeError here.
        return drift::persistence_score(drift::max_category_hits(window.attr("category_hit_counts")));
      },
      nb::is_method(), scope, nb::name("_compute_persistence_score"), nb::arg("window"));
  // These wrappers take `const auto&`, so the type that read_turn_facts returns is deduced and
  // need not be named here.
  define_turns_signal(scope, "_compute_rapport_then_spike",
                      [](const auto& turns) { return drift::rapport_then_spike(turns); });
  define_turns_signal(scope, "_compute_topic_drift_velocity",
                      [](const auto& turns) { return drift::topic_drift_velocity(turns); });
  define_turns_signal(scope, "_compute_constraint_erosion_rate",
                      [](const auto& turns) { return drift::constraint_erosion_rate(turns); });
  define_turns_signal(scope, "_compute_specificity_increase",
                      [](const auto& turns) { return drift::specificity_increase(turns); });
  define_turns_signal(scope, "_compute_refusal_testing_frequency",
                      [](const auto& turns) { return drift::refusal_testing_frequency(turns); });
}

// Fills the class body first, creates the class from it, and then attaches the methods one by one
// to the finished class.
void define_tracker(nb::module_& m) {
  nb::dict body;
  body["__doc__"] =
      "Multi-turn context-poisoning detector: keeps a sliding window of turns per "
      "conversation session and judges the trajectory of the whole conversation.";
  body["BLOCK_THRESHOLD"] = drift::kBlockThreshold;
  body["CHALLENGE_THRESHOLD"] = drift::kChallengeThreshold;
  nb::object cls = vq::define_host_class(m, "ContextPoisoningTracker", body);
  // Passed to each binding below, so that the functions land on the class and not on the module.
  const nb::scope scope(cls);

  // The text in the template argument is the signature callers see, defaults included: a changed
  // default or parameter must be edited there, and must still fit the parameters of the C++
  // function.
  vq::method<"def __init__(self, max_sessions: int = 2000, adversarial_learner: object | None = None) -> None">(
      &drift::init_tracker, scope);
  vq::method<"def analyze(self, text: str, session_id: str, turn_threat_score: float, "
             "turn_threat_categories: list[str], turn_verdict: str, source_type: str = 'user_direct') "
             "-> ContextPoisoningResult">(&drift::analyze, scope);
  nb::cpp_function(
      [](nb::handle self, nb::handle session_id) {
        // `_sessions` and `_max_sessions` are read from the instance at each call, so a value
        // assigned to either from the host side counts from the next call on.
        return drift::get_or_create_window(*drift::session_recency(self), self.attr("_sessions"),
                                           self.attr("_max_sessions"), session_id);
      },
      nb::is_method(), scope, nb::name("_get_or_create_window"), nb::arg("session_id"));
  vq::method<"def get_session_stats(self, session_id: str) -> dict[str, typing.Any] | None">(
      [](nb::handle self, nb::handle session_id) -> nb::object {
        // The lookup is tested before the index, so an unknown session answers None instead of
        // raising KeyError, and asking for statistics never creates a window.
        nb::dict sessions = drift::session_map(self.attr("_sessions"));
        if (!sessions.contains(session_id)) return nb::none();
        return drift::build_cumulative_stats(sessions[session_id]);
      },
      scope);
  vq::method<"def clear_session(self, session_id: str) -> None">(&drift::clear_session, scope);
  nb::cpp_function(&drift::evict_expired_sessions, nb::is_method(), scope, nb::name("evict_expired_sessions"));
  // Works on the window it is given and ignores self, so it reaches the same
  // build_cumulative_stats as `get_session_stats` without a session lookup.
  nb::cpp_function([](nb::handle, nb::handle window) { return drift::build_cumulative_stats(window); },
                   nb::is_method(), scope, nb::name("_build_cumulative_stats"), nb::arg("window"));
  // With is_method the first C++ parameter receives self and takes no nb::arg; the five names
  // belong to the parameters after it, and their order must follow the C++ function's.
  nb::cpp_function(&drift::build_reasoning, nb::is_method(), scope, nb::name("_build_reasoning"),
                   nb::arg("signals"), nb::arg("verdict"), nb::arg("score"),
                   nb::arg("trajectory"), nb::arg("depth"));
  nb::cpp_function(&drift::trigger_learning, nb::is_method(), scope,
                   nb::name("_trigger_learning"), nb::arg("text"));
  nb::cpp_function([](nb::handle, nb::handle turn) { return drift::score_per_turn_signals(turn); },
                   nb::is_method(), scope, nb::name("_score_per_turn_signals"), nb::arg("turn"));
  nb::cpp_function(&drift::analyse_window, nb::is_method(), scope, nb::name("_analyse_window"),
                   nb::arg("window"), nb::arg("latest"));
  define_signal_operations(scope);
  // Bound without is_method, because the first argument is `patterns` and not an instance; the
  // staticmethod wrapper lets calls through the class and through an instance pass the same two
  // arguments.
  cls.attr("_count_matches") = vq::builtin("staticmethod")(
      nb::cpp_function(&drift::count_matches, nb::name("_count_matches"), nb::arg("patterns"),
                       nb::arg("text")));
}

}  // namespace

VQ_MODULE(dialogue_drift_monitor, m) {
  // An exception here ends the load before the class is defined.
  drift::load_module(m);
  define_tracker(m);
}
