// The execution-plan inspector: judges a whole agent plan, a graph of tool
// calls that a runtime may dispatch in parallel, where a guard that sees one
// call at a time would miss how the calls combine.
//
// analyze(plan, session_id) normalises the plan, validates every node
// through the per-call validator (an injected one, or the host's
// InvocationVetter imported on first need), then scores seven plan-level
// checks and the session's fan-out trajectory:
//
//   dangerous nodes           half the worst node risk, at most 45
//   atomic/parallel batch     30  (a request to skip per-call review is a
//                                  warning sign, never obeyed)
//   guard disabled first      35  (a guard-disabling node ordered at or
//                                  before a dangerous one)
//   hidden from the summary   25  (a dangerous tool the approval text never
//                                  names)
//   dependency cycle          15
//   high fan-out              10 at `_FANOUT_NODES` nodes, +0.5 a node, <= 20
//   privileged batch          15  (`_FANOUT_PRIVILEGED` dangerous nodes)
//   session escalation        18
//
// The score is capped at 100 and compared with the BLOCK_THRESHOLD and
// CHALLENGE_THRESHOLD attributes read through the instance at each call.
// A node's order is its wave when one is given (wave 0 included), else its
// position. A node whose validation raises an Exception is skipped; when
// any was, the result counts them under metadata "unvalidated_nodes" and
// says so in its first signal, so a plan nobody could check never passes as
// checked.
//
// The inspector's own operations (`_normalise`, `_validator`, `_has_cycle`,
// `_session_trajectory`) may be replaced on an instance, on the class or in
// a subclass. Each call checks once whether any was: when none was, they run
// as C++ calls; otherwise each is reached through the instance, as the host
// would. Errors of malformed plans, of the validator's import and of its
// results reach the caller as the host's exceptions; nothing of the session
// changes before the trajectory step.
// Cost: linear in nodes plus dependency edges, one validate call a node.
// The guard pattern runs only on node texts that hold one of its literals
// (one automaton pass per node, without the interpreter lock for long
// texts).
#pragma once

#include <nanobind/nanobind.h>

namespace vq::plan_graph {

namespace nb = nanobind;

// Stores the validator (or None) and an empty session map on `inspector`.
void initialise_inspector(nb::handle inspector, nb::handle tool_validator);

// The inspector's validator, importing and creating InvocationVetter when
// none is held yet. A failed import or construction leaves none held.
nb::object validator_of(nb::handle inspector);

// An AgenticExecutionResult for `plan`.
nb::object analyze_plan(nb::handle inspector, nb::handle plan, nb::handle session_id);

}  // namespace vq::plan_graph
