#include "session_fanout.h"

#include <vector>

#include "common/host_ops.h"
#include "module_state.h"

namespace vq::plan_graph {

namespace {

constexpr double kEscalationPoints = 18.0;
// Beyond this many plans the newest count alone is too easy to game, so the
// window must also grow between its three oldest and three newest plans.
constexpr size_t kShortWindow = 5;
constexpr size_t kWindowEdge = 3;

// The session map, which a caller may have replaced; read with the dict API,
// so anything else is refused with the host's TypeError.
nb::dict sessions_of(nb::handle inspector) {
  nb::object sessions = inspector.attr("_sessions");
  if (!PyDict_Check(sessions.ptr())) {
    PyErr_Format(PyExc_TypeError, "PlanGraphInspector._sessions must be a dict, not %.200s",
                 Py_TYPE(sessions.ptr())->tp_name);
    throw nb::python_error();
  }
  return nb::borrow<nb::dict>(sessions);
}

double last_active(nb::handle record) { return as_double(record.attr("last_active")); }

// Makes room for a new session by dropping the least recently active one
// (the first of equals in map order). The map is replaced, not edited, so a
// caller iterating the old one is not disturbed.
void make_room_for(nb::handle inspector, nb::dict sessions) {
  nb::handle oldest;
  double oldest_time = 0.0;
  for (auto [id, record] : sessions) {
    const double active = last_active(record);
    if (!oldest.is_valid() || active < oldest_time) {
      oldest = record;
      oldest_time = active;
    }
  }
  nb::dict kept;
  for (auto [id, record] : sessions) {
    if (!record.is(oldest)) kept[id] = record;
  }
  inspector.attr("_sessions") = kept;
}

nb::object record_for(nb::handle inspector, nb::handle session_id) {
  nb::dict sessions = sessions_of(inspector);
  const int held = PyDict_Contains(sessions.ptr(), session_id.ptr());
  if (held < 0) throw nb::python_error();
  if (!held && static_cast<double>(sessions.size()) >= state().globals.number("_MAX_SESSIONS").value) {
    make_room_for(inspector, sessions);
    sessions = sessions_of(inspector);
  }
  if (held) return sessions[session_id];
  nb::object record = state().session_type();
  sessions[session_id] = record;
  return record;
}

bool window_is_rising(const std::vector<long long>& counts) {
  const bool newest_above_oldest = counts.back() > counts.front();
  if (counts.size() <= kShortWindow) return newest_above_oldest;
  long long oldest_sum = 0;
  long long newest_sum = 0;
  for (size_t i = 0; i < kWindowEdge; ++i) {
    oldest_sum += counts[i];
    newest_sum += counts[counts.size() - 1 - i];
  }
  return newest_above_oldest && newest_sum > oldest_sum;
}

}  // namespace

nb::object new_window() {
  return state().deque(nb::arg("maxlen") = state().globals.get("_WINDOW"));
}

nb::tuple session_trajectory(nb::handle inspector, nb::handle session_id, long long node_count,
                             long long dangerous) {
  nb::object record = record_for(inspector, session_id);
  nb::object window = record.attr("plan_node_counts");
  window.attr("append")(node_count);
  record.attr("cumulative_nodes") = record.attr("cumulative_nodes") + nb::int_(node_count);
  record.attr("cumulative_dangerous") = record.attr("cumulative_dangerous") + nb::int_(dangerous);
  record.attr("last_active") = nb::float_(wall_clock());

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
  sessions_of(inspector).attr("pop")(session_id, nb::none());
}

size_t evict_expired_sessions(nb::handle inspector) {
  nb::dict sessions = sessions_of(inspector);
  const double cutoff = wall_clock() - state().globals.number("_SESSION_TTL_SECONDS").value;
  std::vector<nb::object> expired;
  for (auto [id, record] : sessions) {
    if (last_active(record) < cutoff) expired.push_back(nb::borrow(id));
  }
  for (const nb::object& id : expired) {
    if (PyDict_DelItem(sessions.ptr(), id.ptr()) != 0) throw nb::python_error();
  }
  return expired.size();
}

}  // namespace vq::plan_graph
