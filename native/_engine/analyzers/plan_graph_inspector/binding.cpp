// Binds the plan inspector as a plain host class whose methods are C++.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/plan_graph_inspector/module_state.h"
#include "_engine/analyzers/plan_graph_inspector/plan_inspector.h"
#include "_engine/analyzers/plan_graph_inspector/session_fanout.h"
#include "common/host_class.h"
#include "common/module_entry.h"
#include "common/parameters.h"
#include "common/replaceable_methods.h"

namespace nb = nanobind;
namespace pg = vq::plan_graph;

namespace {

// Gathers the members in a dict and creates the class from it in the last call, so a new member
// has to be added before that call.
nb::object define_inspector_class(nb::module_& m) {
  nb::dict members;
  members["__doc__"] = nb::str("Layer 17 — structural + session-level inspection of compiled/parallel agent plans.");
  members["BLOCK_THRESHOLD"] = 70.0;
  members["CHALLENGE_THRESHOLD"] = 35.0;
  // `is_method` makes the host pass the instance first. The validator may be left out or given as
  // None.
  members["__init__"] = nb::cpp_function(&pg::initialise_inspector, nb::is_method(), nb::name("__init__"),
                                         nb::arg("tool_validator").none() = nb::none());
  vq::add_step_method(members, pg::kValidator);
  // Bound as a static step, so it receives the plan alone and no instance.
  vq::add_static_step(members, pg::kNormalise, nb::arg("plan").none(),
                      "Return (nodes, atomic, parallel, summary) from the flexible input contract.");
  // The signature is written out as text, which is where `session_id` gets its default of
  // 'default'.
  members["analyze"] = vq::method<"def analyze(self, plan: object, session_id: str = 'default') -> AgenticExecutionResult">(
      &pg::analyze_plan);
  vq::add_static_step(members, pg::kHasCycle, nb::arg("nodes").none());
  vq::add_step_method(members, pg::kSessionTrajectory, nb::arg("session_id").none(), nb::arg("node_count"),
                      nb::arg("dangerous"),
                      "Track fan-out across successive plans in a session (agent-swarm escalation).");
  members["clear_session"] = vq::method<"def clear_session(self, session_id: str) -> None">(&pg::clear_session);
  members["evict_expired_sessions"] = nb::cpp_function(&pg::evict_expired_sessions, nb::is_method(),
                                                       nb::name("evict_expired_sessions"));
  return vq::define_host_class(m, "PlanGraphInspector", members);
}

}  // namespace

VQ_MODULE(plan_graph_inspector, m) {
  pg::load_module(m);
  // Steps are noted on the finished class object, so the class is defined first, and the module
  // state is loaded ahead of both.
  pg::note_replaceable_steps(define_inspector_class(m));
}
