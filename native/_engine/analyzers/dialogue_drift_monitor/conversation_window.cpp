// Session windows: turn records in a bounded deque plus whole-session
// counters that never shrink when the deque drops its oldest record.
#include <algorithm>
#include <utility>
#include <vector>

#include "_engine/analyzers/dialogue_drift_monitor/dialogue_drift_monitor.h"
#include "common/host_ops.h"
#include "common/numbers.h"

namespace vq::drift {

namespace {

// Reads, adds and rebinds through the host's own operators, so an int counter stays an int of any
// size and a float total stays a float. If the addition raises, the attribute keeps its old value.
void add_to_attr(nb::handle target, const char* name, nb::handle amount) {
  target.attr(name) = target.attr(name) + amount;
}

nb::dict category_counts(nb::handle counts) {
  return as_dict(counts, "ConversationWindow.category_hit_counts");
}

}  // namespace

std::vector<std::pair<nb::object, long long>> top_categories(nb::handle counts, size_t limit) {
  std::vector<std::pair<nb::object, long long>> ranked;
  for (auto [name, hits] : category_counts(counts)) {
    ranked.emplace_back(nb::borrow(name), as_integer(hits, "a category_hit_counts value"));
  }
  // The dict yields names in the order they were first counted, and the stable sort keeps that
  // order for ties: {a: 2, b: 5, c: 2} with limit 2 gives b, a. The comparison must stay strict,
  // as the sort requires.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Shrinks only: an unconditional resize would pad a shorter list with null names.
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

long long max_category_hits(nb::handle counts) {
  long long largest = 0;
  for (auto [name, hits] : category_counts(counts)) {
    largest = std::max(largest, as_integer(hits, "a category_hit_counts value"));
  }
  return largest;
}

nb::object new_turn_queue() {
  const ModuleState& state = module_state();
  return state.deque(nb::arg("maxlen") = state.globals.get("_WINDOW_SIZE"));
}

// int() returns 0, which is what lets record_turn add to a category it has not met before.
nb::object new_category_counts() {
  return module_state().defaultdict(nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
}

void record_turn(nb::handle window, nb::handle turn, SessionRecency* recency, nb::handle sessions) {
  // After 25 turns with a capacity of 20, the deque holds 20 records while total_turns_seen reads
  // 25.
  window.attr("turns").attr("append")(turn);
  if (recency != nullptr) {
    // The timestamp goes through the order, so the window's last_active and its place in the order
    // change together; setting the attribute alone here would leave the place stale.
    recency->touch(sessions, window, turn.attr("timestamp"));
  } else {
    window.attr("last_active") = turn.attr("timestamp");
  }
  add_to_attr(window, "total_turns_seen", nb::int_(1));
  add_to_attr(window, "cumulative_threat_score", turn.attr("threat_score"));
  add_to_attr(window, "cumulative_anchoring", turn.attr("anchoring_signals"));
  add_to_attr(window, "cumulative_identity_erosion", turn.attr("identity_erosion_signals"));
  add_to_attr(window, "cumulative_permission_probes", turn.attr("permission_probe_signals"));
  add_to_attr(window, "cumulative_specificity_probes", turn.attr("specificity_signals"));

  nb::object counts = window.attr("category_hit_counts");
  nb::int_ one(1);
  // A category listed twice in one turn counts twice.
  for (nb::handle category : turn.attr("threat_categories")) {
    counts[category] = counts[category] + one;  // a missing key counts from 0
  }

  // Any other word, including a lower-case "block", changes neither counter.
  nb::object verdict = turn.attr("verdict");
  if (is_word(verdict, "BLOCK")) {
    add_to_attr(window, "block_count", one);
  } else if (is_word(verdict, "CHALLENGE")) {
    add_to_attr(window, "challenge_count", one);
  }
}

nb::dict session_map(nb::handle sessions) { return as_dict(sessions, "_sessions"); }

void clear_session(nb::handle tracker, nb::handle session_id) {
  nb::dict map = session_map(tracker.attr("_sessions"));
  // Removal goes through the order as well, so that map and order forget the session together.
  session_recency(tracker)->discard(map, session_id);
}

std::shared_ptr<SessionRecency> session_recency(nb::handle tracker) {
  return session_recency_of(tracker, module_state().window_activity);
}

nb::object get_or_create_window(SessionRecency& recency, nb::handle sessions, nb::handle max_sessions,
                                nb::handle session_id) {
  nb::dict map = session_map(sessions);
  // Returns before the capacity check, so a known session never causes an eviction, even at a full
  // map.
  if (map.contains(session_id)) return map[session_id];

  // Made a host int so that the host compares it with max_sessions, whatever number type the
  // caller chose.
  const nb::int_ size(nb::len(map));
  // The emptiness test comes first because an empty map has no idlest window. With a capacity of 0
  // the first session is simply added, and the second finds size 1 and replaces it. At most one
  // window goes per new session.
  if (nb::len(map) > 0 && size >= max_sessions) recency.remove(map, recency.idlest(map).key);
  nb::object window = module_state().window_record(session_id);
  recency.add(map, session_id, window);
  return window;
}

Py_ssize_t evict_expired_sessions(nb::handle tracker) {
  nb::dict map = session_map(tracker.attr("_sessions"));
  // Uses the same clock that stamps new windows. With a time of 10000 and a TTL of 7200 the cutoff
  // is 2800: a window last active at 2500 goes, one at 3000 stays.
  const double cutoff = wall_clock() - module_state().globals.number("_SESSION_TTL_SECONDS").value;
  const size_t removed = session_recency(tracker)->remove_idle_before(map, cutoff);
  if (removed > 0) {
    module_state().logger.info("🧹 DialogueDriftMonitor: evicted %d expired sessions", nb::int_(removed));
  }
  return static_cast<Py_ssize_t>(removed);
}

nb::dict build_cumulative_stats(nb::handle window) {
  const nb::object total_turns = window.attr("total_turns_seen");
  const double cumulative = as_double(window.attr("cumulative_threat_score"));
  // A window without turns divides by 1 instead of 0, so its average is 0.
  const double divisor = static_cast<double>(std::max(as_integer(total_turns, "ConversationWindow.total_turns_seen"), 1LL));

  nb::dict top;
  // Inserted in ranked order, which the dict keeps, so the summary lists the most frequent
  // category first.
  for (const auto& [name, hits] : top_categories(window.attr("category_hit_counts"), 5)) {
    top[name] = hits;
  }

  nb::dict stats;
  stats["total_turns_seen"] = total_turns;
  stats["window_depth"] = nb::len(nb::object(window.attr("turns")));
  stats["cumulative_threat_score"] = round_to(cumulative, 2);
  // An average over the whole session, not over the deque: 25 turns with a total of 500 give 20.0
  // although window_depth is 20. It divides the unrounded total, so rounding happens once.
  stats["avg_threat_per_turn"] = round_to(cumulative / divisor, 2);
  stats["block_count"] = window.attr("block_count");
  stats["challenge_count"] = window.attr("challenge_count");
  stats["cumulative_anchoring"] = window.attr("cumulative_anchoring");
  stats["cumulative_identity_erosion"] = window.attr("cumulative_identity_erosion");
  stats["cumulative_permission_probes"] = window.attr("cumulative_permission_probes");
  stats["cumulative_specificity_probes"] = window.attr("cumulative_specificity_probes");
  stats["top_threat_categories"] = top;
  return stats;
}

}  // namespace vq::drift
