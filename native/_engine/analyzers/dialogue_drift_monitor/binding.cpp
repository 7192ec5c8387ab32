// Host surface of the dialogue drift monitor: module constants, phrase tables,
// records and the ContextPoisoningTracker class, in the order of loading.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/dialogue_drift_monitor/dialogue_drift_monitor.h"
#include "common/host_class.h"
#include "common/host_ops.h"
#include "common/records.h"

namespace nb = nanobind;
namespace drift = vq::drift;
using vq::Field;

namespace {

nb::object builtin(const char* name) { return nb::module_::import_("builtins").attr(name); }

void define_records(nb::module_& m, drift::ModuleState& state) {
  state.turn_record = vq::define_record(
      m, "TurnRecord",
      {Field::required("turn_number", "int"), Field::required("timestamp", "float"),
       Field::required("text_hash", "str"), Field::required("text_length", "int"),
       Field::required("threat_score", "float"), Field::required("threat_categories", "list[str]"),
       Field::required("source_type", "str"), Field::required("anchoring_signals", "int"),
       Field::required("identity_erosion_signals", "int"),
       Field::required("permission_probe_signals", "int"),
       Field::required("specificity_signals", "int"), Field::required("verdict", "str")},
      "One recorded turn: a fingerprint of its text, never the text itself.");

  state.result_record = vq::define_record(
      m, "ContextPoisoningResult",
      {Field::required("is_poisoning_detected", "bool"), Field::required("poisoning_score", "float"),
       Field::required("verdict", "str"), Field::required("confidence", "float"),
       Field::required("trajectory", "str"), Field::required("window_depth", "int"),
       Field::required("signals", "list[str]"), Field::required("reasoning", "list[str]"),
       Field::required("cumulative_stats", "dict[str, Any]"),
       Field::required("metadata", "dict[str, Any]")},
      "The context-poisoning assessment of a session after one turn.");

  // One clock, the host's time.time(), for window creation, turn timestamps
  // and the eviction cutoff.
  nb::object clock = nb::cpp_function(&vq::wall_clock);
  nb::object zero = nb::int_(0);
  state.window_record = vq::define_record(
      m, "ConversationWindow",
      {Field::required("session_id", "str"),
       Field::with_factory("turns", "deque[TurnRecord]",
                           nb::cpp_function([] { return drift::new_turn_queue(); })),
       Field::with_factory("created_at", "float", clock),
       Field::with_factory("last_active", "float", clock),
       Field::with_default("total_turns_seen", "int", zero),
       Field::with_default("cumulative_threat_score", "float", nb::float_(0.0)),
       Field::with_default("cumulative_anchoring", "int", zero),
       Field::with_default("cumulative_identity_erosion", "int", zero),
       Field::with_default("cumulative_permission_probes", "int", zero),
       Field::with_default("cumulative_specificity_probes", "int", zero),
       Field::with_factory("category_hit_counts", "defaultdict[str, int]",
                           nb::cpp_function([] { return drift::new_category_counts(); })),
       Field::with_default("block_count", "int", zero),
       Field::with_default("challenge_count", "int", zero)},
      "The state of one session: its last turns and whole-session counters.");
  nb::cpp_function(&drift::record_turn, nb::is_method(), nb::scope(state.window_record),
                   nb::name("record_turn"), nb::arg("turn"));
}

// The escalation signals, each reading what it needs of the turn records.
template <typename Signal>
void define_turns_signal(const nb::scope& scope, const char* name, Signal signal) {
  nb::cpp_function(
      [signal](nb::handle, nb::handle turns) { return signal(drift::read_turn_facts(turns)); },
      nb::is_method(), scope, nb::name(name), nb::arg("turns"));
}

void define_signal_operations(const nb::scope& scope) {
  nb::cpp_function(
      [](nb::handle, nb::handle turns) {
        const drift::Trajectory trajectory = drift::compute_trajectory(drift::read_turn_facts(turns));
        return nb::make_tuple(nb::str(trajectory.word), trajectory.contribution);
      },
      nb::is_method(), scope, nb::name("_compute_trajectory"), nb::arg("turns"));
  nb::cpp_function(
      [](nb::handle, nb::handle window) {
        return drift::persistence_score(drift::max_category_hits(window.attr("category_hit_counts")));
      },
      nb::is_method(), scope, nb::name("_compute_persistence_score"), nb::arg("window"));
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

void define_tracker(nb::module_& m) {
  nb::dict body;
  body["__doc__"] =
      "Multi-turn context-poisoning detector: keeps a sliding window of turns per "
      "conversation session and judges the trajectory of the whole conversation.";
  body["BLOCK_THRESHOLD"] = drift::kBlockThreshold;
  body["CHALLENGE_THRESHOLD"] = drift::kChallengeThreshold;
  nb::object cls = vq::define_host_class(m, "ContextPoisoningTracker", body);
  const nb::scope scope(cls);

  nb::cpp_function(&drift::init_tracker, nb::is_method(), scope, nb::name("__init__"),
                   nb::arg("max_sessions") = drift::kMaxSessions,
                   nb::arg("adversarial_learner") = nb::none());
  nb::cpp_function(&drift::analyze, nb::is_method(), scope, nb::name("analyze"), nb::arg("text"),
                   nb::arg("session_id"), nb::arg("turn_threat_score"),
                   nb::arg("turn_threat_categories"), nb::arg("turn_verdict"),
                   nb::arg("source_type") = "user_direct");
  nb::cpp_function(
      [](nb::handle self, nb::handle session_id) {
        return drift::get_or_create_window(self.attr("_sessions"), self.attr("_max_sessions"),
                                           session_id);
      },
      nb::is_method(), scope, nb::name("_get_or_create_window"), nb::arg("session_id"));
  nb::cpp_function(
      [](nb::handle self, nb::handle session_id) -> nb::object {
        nb::dict sessions = drift::session_map(self.attr("_sessions"));
        if (!sessions.contains(session_id)) return nb::none();
        return drift::build_cumulative_stats(sessions[session_id]);
      },
      nb::is_method(), scope, nb::name("get_session_stats"), nb::arg("session_id"));
  nb::cpp_function(
      [](nb::handle self, nb::handle session_id) {
        nb::dict sessions = drift::session_map(self.attr("_sessions"));
        if (sessions.contains(session_id)) nb::del(sessions[session_id]);
      },
      nb::is_method(), scope, nb::name("clear_session"), nb::arg("session_id"));
  nb::cpp_function(
      [](nb::handle self) { return drift::evict_expired_sessions(self.attr("_sessions")); },
      nb::is_method(), scope, nb::name("evict_expired_sessions"));
  nb::cpp_function([](nb::handle, nb::handle window) { return drift::build_cumulative_stats(window); },
                   nb::is_method(), scope, nb::name("_build_cumulative_stats"), nb::arg("window"));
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
  cls.attr("_count_matches") = builtin("staticmethod")(
      nb::cpp_function(&drift::count_matches, nb::name("_count_matches"), nb::arg("patterns"),
                       nb::arg("text")));
}

}  // namespace

NB_MODULE(dialogue_drift_monitor, m) {
  drift::ModuleState& state = drift::create_module_state(m);
  m.attr("logger") = state.logger.host_logger();

  m.attr("_WINDOW_SIZE") = drift::kWindowSize;
  m.attr("_MIN_TURNS_FOR_TRAJECTORY") = drift::kMinTurnsForTrajectory;
  m.attr("_MAX_SESSIONS") = drift::kMaxSessions;
  m.attr("_SESSION_TTL_SECONDS") = drift::kSessionTtlSeconds;

  drift::compile_phrase_tables(state);
  define_records(m, state);
  define_tracker(m);
}
