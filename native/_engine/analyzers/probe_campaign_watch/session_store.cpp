// The session store of the probing detector and what a request leaves in
// its session.
#include "_engine/analyzers/probe_campaign_watch/session_store.h"

#include <nanobind/stl/string.h>

#include "_engine/analyzers/probe_campaign_watch/probe_campaign_watch.h"
#include "common/host_ops.h"

namespace vq::probe {

namespace {

// A long hostile session keeps only its most recent template hits; the
// families it ever used are kept apart (see session_families).
constexpr Py_ssize_t kTemplateHitsKept = 1000;

// The distinct families of every template hit of the session. Kept as a set
// beside the record, updated as hits arrive, so the count costs nothing per
// request however long the session; an attribute rather than a field, so
// the record's fields, equality and text form stay as declared. When the
// hits container itself was replaced, the set is rebuilt from it once.
nb::set session_families(nb::handle session, nb::handle hits) {
  if (nb::hasattr(session, "_families_of_hits") && session.attr("_families_of_hits").is(hits)) {
    return nb::borrow<nb::set>(session.attr("_template_families"));
  }
  nb::set families;
  for (nb::handle hit : hits) families.add(hit[0]);
  session.attr("_template_families") = families;
  session.attr("_families_of_hits") = hits;
  return families;
}

// Drops the oldest hits of a list beyond kTemplateHitsKept; a container of
// another kind, put there by the caller, is left as it is.
void trim_template_hits(nb::handle hits) {
  if (!PyList_Check(hits.ptr())) return;
  const Py_ssize_t excess = PyList_GET_SIZE(hits.ptr()) - kTemplateHitsKept;
  if (excess > 0 && PyList_SetSlice(hits.ptr(), 0, excess, nullptr) != 0) throw nb::python_error();
}

}  // namespace

nb::set record_request(nb::handle session, const nb::frozenset& trigrams, const std::string& fingerprint,
                       nb::handle now, const nb::list& categories, const std::vector<const CatalogueRow*>& matched) {
  session.attr("request_trigrams").attr("append")(trigrams);
  session.attr("request_hashes").attr("append")(fingerprint);
  session.attr("request_timestamps").attr("append")(now);
  session.attr("request_categories").attr("append")(categories);
  nb::object hits = session.attr("template_hits");
  nb::set families = session_families(session, hits);
  for (const CatalogueRow* row : matched) {
    hits.attr("append")(nb::make_tuple(row->family_name, row->base_score));
    families.add(row->family_name);
  }
  trim_template_hits(hits);
  nb::object seen = session.attr("unique_categories_seen");
  for (nb::handle name : categories) seen.attr("add")(name);
  session.attr("total_requests") = session.attr("total_requests") + nb::int_(1);
  return families;
}

Py_ssize_t requests_since(nb::handle session, double cutoff) {
  Py_ssize_t recent = 0;
  for (nb::handle stamp : session.attr("request_timestamps")) {
    if (as_double(stamp) >= cutoff) ++recent;
  }
  return recent;
}

int ProbeCampaignWatch::traverse(visitproc visit, void* arg) const {
  Py_VISIT(sessions_.ptr());
  return 0;
}

void ProbeCampaignWatch::clear() { sessions_ = nb::dict(); }

Py_ssize_t ProbeCampaignWatch::evict_expired_sessions() {
  const ModuleState& module = state();
  const double cutoff = wall_clock() - module.globals.number("_SESSION_TTL_SECONDS").value;
  const size_t removed = recency_.remove_idle_before(sessions_, cutoff);
  if (removed > 0) module.logger.info("🧹 ScanDetector: evicted %d expired sessions", removed);
  return static_cast<Py_ssize_t>(removed);
}

nb::object ProbeCampaignWatch::get_or_create_session(nb::handle session_id) {
  if (nb::object existing = dict_lookup(sessions_, session_id); existing.is_valid()) return existing;

  if (static_cast<Py_ssize_t>(sessions_.size()) >= max_sessions_) {
    recency_.remove(sessions_, recency_.idlest(sessions_).record.attr("session_id"));
  }
  nb::object session = state().records.session_type(session_id);
  recency_.add(sessions_, session_id, session);
  return session;
}

Py_ssize_t ProbeCampaignWatch::count_consecutive_similar(nb::handle session) {
  const double threshold = state().globals.number("_MED_SIM_THRESHOLD").value;
  const nb::list history(nb::object(session.attr("similarity_history")));
  Py_ssize_t run = 0;
  for (size_t i = history.size(); i > 0; --i) {
    if (as_double(history[i - 1]) < threshold) break;
    ++run;
  }
  return run;
}

Py_ssize_t ProbeCampaignWatch::count_rapid_fire(nb::handle session, double now) {
  return requests_since(session, now - state().globals.number("_RAPID_FIRE_WINDOW").value);
}

}  // namespace vq::probe
