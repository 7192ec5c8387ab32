// Per-session fan-out tracking: catches an agent swarm that widens its plans
// plan after plan even when each plan alone looks acceptable.
//
// The inspector's `_sessions` map holds one `_SessionFanout` record per
// session id, in insertion order: the node counts of its last `_WINDOW`
// plans and whole-session totals of nodes and dangerous nodes. The map is
// bounded by `_MAX_SESSIONS`: a new session beyond it first drops the least
// recently active one, found through an order of the sessions by recency
// kept beside the map (common/session_recency.h). Idle sessions are dropped
// only when the host calls evict_expired_sessions.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace vq::plan_graph {

namespace nb = nanobind;

// A new, empty window: a deque bounded by the module's current `_WINDOW`.
nb::object new_window();

// Records one plan of `session_id` on `inspector` and judges the session:
// (18.0, "Session fan-out escalation: ...") once the session has reached
// `_SESSION_FANOUT_CUM` nodes with a rising window or `_FANOUT_PRIVILEGED`
// dangerous nodes, else (0.0, ""). A session id that cannot be a map key
// raises the host's TypeError before anything changes.
nb::tuple session_trajectory(nb::handle inspector, nb::handle session_id, long long node_count,
                             long long dangerous);

// Forgets `session_id`; an id that is not held is no error.
void clear_session(nb::handle inspector, nb::handle session_id);

// Drops every session idle for more than `_SESSION_TTL_SECONDS`; returns how
// many were dropped.
size_t evict_expired_sessions(nb::handle inspector);

}  // namespace vq::plan_graph
