#include "_engine/analyzers/plan_graph_inspector/session_fanout.h"

#include <memory>
#include <utility>
#include <vector>

#include "_engine/analyzers/plan_graph_inspector/module_state.h"
#include "_engine/analyzers/plan_graph_inspector/plan_checks.h"
#include "common/host_ops.h"

namespace vq::plan_graph {

namespace {

// The session map, which a caller may have replaced; read with the dict API,
// so anything else is refused with the host's TypeError.
nb::dict sessions_of(nb::handle inspector) {
  return as_dict(inspector.attr("_sessions"), "PlanGraphInspector._sessions");
}

std::shared_ptr<SessionRecency> session_recency(nb::handle inspector) {
  return session_recency_of(inspector, state().session_activity);
}

// Whether the inspector's own attribute is the only reference to `sessions`
// besides the one record_for holds.
bool held_by_inspector_alone(nb::handle inspector, nb::handle sessions) {
  constexpr Py_ssize_t kRecordForReference = 1;
  PyObject* attributes = PyObject_GenericGetDict(inspector.ptr(), nullptr);
  if (attributes == nullptr) {
    PyErr_Clear();
    return false;
  }
  const nb::object held = nb::steal(attributes);
  return PyDict_GetItemString(attributes, "_sessions") == sessions.ptr() &&
         Py_REFCNT(sessions.ptr()) == 1 + kRecordForReference;
}

// Makes room for a new session by dropping the least recently active one
// (the first of equals in map order) and returns the map that holds the
// rest. The rule replaces the map rather than editing it, so that a caller
// iterating the old one is not disturbed. When no one but the inspector
// holds the map, no one can tell the two apart, and the map is edited in
// place, which spares copying every entry.
nb::dict make_room_in(nb::handle inspector, nb::handle sessions, SessionRecency& recency) {
  const SessionRecency::Session oldest = recency.idlest(sessions);
  const bool distinct_records = recency.describes(sessions);
  if (distinct_records && held_by_inspector_alone(inspector, sessions)) {
    if (oldest.key.is_valid()) recency.remove(sessions, oldest.key);
    return nb::borrow<nb::dict>(sessions);
  }
  nb::dict kept;
  if (distinct_records) {
    kept = steal_or_raise<nb::dict>(PyDict_Copy(sessions.ptr()));
    recency.follow_copy(sessions, kept);
    if (oldest.key.is_valid()) recency.remove(kept, oldest.key);
  } else {
    for (auto [id, record] : nb::borrow<nb::dict>(sessions)) {
      if (!record.is(oldest.record)) kept[id] = record;
    }
  }
  inspector.attr("_sessions") = kept;
  return sessions_of(inspector);
}

// The session's record, created when missing, and the map that holds it.
std::pair<nb::dict, nb::object> record_for(nb::handle inspector, nb::handle session_id, SessionRecency& recency) {
  nb::dict sessions = sessions_of(inspector);
  const int held = PyDict_Contains(sessions.ptr(), session_id.ptr());
  if (held < 0) throw nb::python_error();
  if (held) return {sessions, sessions[session_id]};
  if (static_cast<double>(sessions.size()) >= state().globals.number("_MAX_SESSIONS").value) {
    sessions = make_room_in(inspector, sessions, recency);
  }
  nb::object record = state().session_type();
  recency.add(sessions, session_id, record);
  return {sessions, record};
}

}  // namespace

nb::object new_window() {
  return state().deque(nb::arg("maxlen") = state().globals.get("_WINDOW"));
}

nb::tuple session_trajectory(nb::handle inspector, nb::handle session_id, long long node_count,
                             long long dangerous) {
  const std::shared_ptr<SessionRecency> recency = session_recency(inspector);
  const auto [sessions, record] = record_for(inspector, session_id, *recency);
  nb::object window = record.attr("plan_node_counts");
  window.attr("append")(node_count);
  record.attr("cumulative_nodes") = record.attr("cumulative_nodes") + nb::int_(node_count);
  record.attr("cumulative_dangerous") = record.attr("cumulative_dangerous") + nb::int_(dangerous);
  recency->touch(sessions, record, nb::float_(wall_clock()));

  const nb::tuple quiet = nb::make_tuple(0.0, nb::str(""));
  std::vector<long long> counts;
  for (nb::handle count : window) counts.push_back(as_integer(count, "a _SessionFanout.plan_node_counts entry"));
  if (static_cast<double>(counts.size()) < state().globals.number("_SESSION_FANOUT_TURNS_MIN").value) return quiet;

  const nb::object cumulative_nodes = record.attr("cumulative_nodes");
  const nb::object cumulative_dangerous = record.attr("cumulative_dangerous");
  const bool wide_enough = as_double(cumulative_nodes) >= state().globals.number("_SESSION_FANOUT_CUM").value;
  const bool privileged =
      as_double(cumulative_dangerous) >= state().globals.number("_FANOUT_PRIVILEGED").value;
  if (!wide_enough || !(window_is_rising(counts) || privileged)) return quiet;

  nb::str signal = nb::str("Session fan-out escalation: {} cumulative plan nodes ({} dangerous) across {} plans")
                       .format(cumulative_nodes, cumulative_dangerous, counts.size());
  return nb::make_tuple(kEscalationPoints, signal);
}

void clear_session(nb::handle inspector, nb::handle session_id) {
  nb::dict sessions = sessions_of(inspector);
  session_recency(inspector)->discard(sessions, session_id);
}

size_t evict_expired_sessions(nb::handle inspector) {
  nb::dict sessions = sessions_of(inspector);
  const double cutoff = wall_clock() - state().globals.number("_SESSION_TTL_SECONDS").value;
  return session_recency(inspector)->remove_idle_before(sessions, cutoff);
}

}  // namespace vq::plan_graph
