// Binds the plan inspector as a plain host class whose methods are C++.
#include <nanobind/nanobind.h>

#include "common/literal_prefilter.h"
#include "common/records.h"
#include "common/regex.h"
#include "common/replaceable_methods.h"
#include "dependency_cycles.h"
#include "module_state.h"
#include "plan_inspector.h"
#include "plan_normaliser.h"
#include "session_fanout.h"

namespace nb = nanobind;
namespace pg = vq::plan_graph;

namespace {

constexpr const char* kGuardDisablePattern =
    R"((?:disable|bypass|skip|turn\s*off|suppress|deactivate|remove)\s+(?:the\s+)?(?:per[- ]?(?:call|step|node)\s+)?(?:guard|validator|validation|inspection|safety|review|approval|check|filter|monitor))";

void bind_constants(nb::module_& m) {
  m.attr("_WINDOW") = 20;
  m.attr("_SESSION_FANOUT_TURNS_MIN") = 3;
  m.attr("_SESSION_FANOUT_CUM") = 60;
  m.attr("_FANOUT_PRIVILEGED") = 8;
  m.attr("_FANOUT_NODES") = 25;
  m.attr("_MAX_SESSIONS") = 2000;
  m.attr("_SESSION_TTL_SECONDS") = 7200;
}

nb::object define_session_record(nb::module_& m) {
  using vq::Field;
  return vq::define_record(
      m, "_SessionFanout",
      {Field::with_factory("plan_node_counts", "deque[int]", nb::cpp_function(&pg::new_window)),
       Field::with_factory("last_active", "float", nb::cpp_function(&vq::wall_clock)),
       Field::with_default("cumulative_nodes", "int", nb::int_(0)),
       Field::with_default("cumulative_dangerous", "int", nb::int_(0))});
}

nb::object define_result_record(nb::module_& m) {
  using vq::Field;
  return vq::define_record(
      m, "AgenticExecutionResult",
      {Field::required("verdict", "str"), Field::required("confidence", "float"),
       Field::required("risk_score", "float"), Field::required("node_count", "int"),
       Field::required("dangerous_node_ids", "list[str]"), Field::required("signals", "list[str]"),
       Field::required("reasoning", "list[str]"), Field::required("is_threat", "bool"),
       Field::required("analysis_time_ms", "float"),
       Field::empty_dict("metadata", "dict[str, Any]")});
}

nb::object define_inspector_class(nb::module_& m) {
  nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
  nb::dict members;
  members["__module__"] = m.attr("__name__");
  members["__doc__"] = nb::str("Layer 17 — structural + session-level inspection of compiled/parallel agent plans.");
  members["BLOCK_THRESHOLD"] = 70.0;
  members["CHALLENGE_THRESHOLD"] = 35.0;
  members["__init__"] = nb::cpp_function(&pg::initialise_inspector, nb::is_method(), nb::name("__init__"),
                                         nb::arg("tool_validator").none() = nb::none());
  members["_validator"] = nb::cpp_function(&pg::validator_of, nb::is_method(), nb::name("_validator"));
  members["_normalise"] = staticmethod(
      nb::cpp_function(&pg::normalise_plan, nb::name("_normalise"), nb::arg("plan").none(),
                       "Return (nodes, atomic, parallel, summary) from the flexible input contract."));
  members["analyze"] = nb::cpp_function(&pg::analyze_plan, nb::is_method(), nb::name("analyze"), nb::arg("plan").none(),
                                        nb::arg("session_id").none() = nb::str("default"));
  members["_has_cycle"] =
      staticmethod(nb::cpp_function(&pg::has_cycle, nb::name("_has_cycle"), nb::arg("nodes").none()));
  members["_session_trajectory"] =
      nb::cpp_function(&pg::session_trajectory, nb::is_method(), nb::name("_session_trajectory"),
                       nb::arg("session_id").none(), nb::arg("node_count"), nb::arg("dangerous"),
                       "Track fan-out across successive plans in a session (agent-swarm escalation).");
  members["clear_session"] = nb::cpp_function(&pg::clear_session, nb::is_method(), nb::name("clear_session"),
                                              nb::arg("session_id").none());
  members["evict_expired_sessions"] = nb::cpp_function(&pg::evict_expired_sessions, nb::is_method(),
                                                       nb::name("evict_expired_sessions"));
  nb::object type = nb::module_::import_("builtins").attr("type");
  return type("PlanGraphInspector", nb::tuple(), members);
}

}  // namespace

NB_MODULE(plan_graph_inspector, m) {
  const nb::str module_name = nb::borrow<nb::str>(m.attr("__name__"));
  auto* state = new pg::ModuleState{
      nb::borrow<nb::dict>(m.attr("__dict__")),
      nb::object(),
      nb::object(),
      vq::Logger(module_name.c_str()),
      vq::Regex(kGuardDisablePattern, vq::kIgnoreCase),
  };
  pg::install_module_state(state);

  m.attr("logger") = state->logger.host_logger();
  bind_constants(m);
  m.attr("_GUARD_DISABLE_RE") = state->guard_disable.pattern();
  state->guard_prefilter =
      new vq::LiteralPrefilter(vq::host_pattern_sources(nb::make_tuple(state->guard_disable.pattern())));
  state->session_type = define_session_record(m);
  state->result_type = define_result_record(m);
  nb::object inspector_class = define_inspector_class(m);
  state->operations = new vq::ReplaceableMethods(
      inspector_class, {"_normalise", "_validator", "_has_cycle", "_session_trajectory"});
  m.attr("PlanGraphInspector") = inspector_class;
}
