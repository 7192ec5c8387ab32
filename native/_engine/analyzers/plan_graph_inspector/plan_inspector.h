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
// a subclass: they are the replaceable steps below, one row each
// (common/replaceable_methods.h). Each call checks once whether any was
// replaced: when none was, they run as C++ calls; otherwise each is reached
// through the instance, as the host would, and its answer is unpacked as the
// host unpacks it. Errors of malformed plans, of the validator's import and
// of its results reach the caller as the host's exceptions; nothing of the
// session changes before the trajectory step.
// Cost: linear in nodes plus dependency edges, one validate call a node.
// The guard pattern runs only on node texts that hold one of its literals
// (one automaton pass per node, without the interpreter lock for long
// texts).
#pragma once

#include <nanobind/nanobind.h>

#include "_engine/analyzers/plan_graph_inspector/plan_normaliser.h"
#include "_engine/analyzers/plan_graph_inspector/session_fanout.h"
#include "common/host_ops.h"
#include "common/replaceable_methods.h"

namespace vq::plan_graph {

namespace nb = nanobind;

// Stores the validator (or None) and an empty session map on `inspector`.
void initialise_inspector(nb::handle inspector, nb::handle tool_validator);

// The inspector's validator, importing and creating InvocationVetter when
// none is held yet. A failed import or construction leaves none held.
nb::object validator_of(nb::handle inspector);

// An AgenticExecutionResult for `plan`.
nb::object analyze_plan(nb::handle inspector, nb::handle plan, nb::handle session_id);

// Whether the dependency edges of `nodes` (a list of maps with "id" and
// "depends_on" entries) form a cycle (dependency_cycles.h). Dependency entries
// are compared with the ids as text, as the ids themselves are the text form
// of whatever the plan gave, so a dependency written as the number 1 names
// the node whose id is 1. A node without those entries, or with dependencies
// that cannot be iterated, raises the host's error.
bool has_cycle(nb::handle nodes);

// ---- Replaceable steps -------------------------------------------------------

// The steps as bound and as called, the instance first; the static ones
// ignore it.
nb::tuple normalise_step(nb::handle inspector, nb::handle plan);
bool has_cycle_step(nb::handle inspector, nb::handle nodes);

// A replaced step's answer as the host's `a, b, c, d = answer` and `a, b =
// answer` read it: its values in a new tuple, or the host's errors.
nb::tuple four_values(nb::handle answer);
nb::tuple two_values(nb::handle answer);

inline constexpr ReplaceableStep<nb::tuple(nb::handle)> kNormalise{"_normalise", normalise_step, four_values};
inline constexpr ReplaceableStep<nb::object()> kValidator{"_validator", validator_of};
inline constexpr ReplaceableStep<bool(nb::handle)> kHasCycle{"_has_cycle", has_cycle_step, truthy};
inline constexpr ReplaceableStep<nb::tuple(nb::handle, long long, long long)> kSessionTrajectory{
    "_session_trajectory", session_trajectory, two_values};

// Takes note of the steps as the complete inspector class `cls` holds them;
// call once, when the class is built.
void note_replaceable_steps(nb::handle cls);

}  // namespace vq::plan_graph
