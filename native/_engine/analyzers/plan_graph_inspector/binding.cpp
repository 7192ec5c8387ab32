// Binds the plan inspector as a plain host class whose methods are C++.
#include <nanobind/nanobind.h>

#include "common/host_class.h"
#include "common/imports.h"
#include "common/module_entry.h"
#include "dependency_cycles.h"
#include "module_state.h"
#include "plan_inspector.h"
#include "plan_normaliser.h"
#include "session_fanout.h"

namespace nb = nanobind;
namespace pg = vq::plan_graph;

namespace {

nb::object define_inspector_class(nb::module_& m) {
  nb::object staticmethod = vq::builtin("staticmethod");
  nb::dict members;
  members["__doc__"] = nb::str("Layer 17 — structural + session-level inspection of compiled/parallel agent plans.");
  members["BLOCK_THRESHOLD"] = 70.0;
  members["CHALLENGE_THRESHOLD"] = 35.0;
  members["__init__"] = nb::cpp_function(&pg::initialise_inspector, nb::is_method(), nb::name("__init__"),
                                         nb::arg("tool_validator").none() = nb::none());
  members["_validator"] = nb::cpp_function(&pg::validator_of, nb::is_method(), nb::name("_validator"));
  members["_normalise"] = staticmethod(
      nb::cpp_function(&pg::normalise_plan, nb::name("_normalise"), nb::arg("plan").none(),
                       "Return (nodes, atomic, parallel, summary) from the flexible input contract."));
  members["analyze"] = nb::cpp_function(
      &pg::analyze_plan, nb::is_method(), nb::name("analyze"), nb::arg("plan").none(),
      nb::arg("session_id").none() = nb::str("default"),
      nb::sig("def analyze(self, plan: object, session_id: str = 'default') -> AgenticExecutionResult"));
  members["_has_cycle"] =
      staticmethod(nb::cpp_function(&pg::has_cycle, nb::name("_has_cycle"), nb::arg("nodes").none()));
  members["_session_trajectory"] =
      nb::cpp_function(&pg::session_trajectory, nb::is_method(), nb::name("_session_trajectory"),
                       nb::arg("session_id").none(), nb::arg("node_count"), nb::arg("dangerous"),
                       "Track fan-out across successive plans in a session (agent-swarm escalation).");
  members["clear_session"] = nb::cpp_function(&pg::clear_session, nb::is_method(), nb::name("clear_session"),
                                              nb::arg("session_id").none(),
                                              nb::sig("def clear_session(self, session_id: str) -> None"));
  members["evict_expired_sessions"] = nb::cpp_function(&pg::evict_expired_sessions, nb::is_method(),
                                                       nb::name("evict_expired_sessions"));
  return vq::define_host_class(m, "PlanGraphInspector", members);
}

}  // namespace

VQ_MODULE(plan_graph_inspector, m) {
  pg::load_module(m);
  pg::note_replaceable_operations(define_inspector_class(m));
}
