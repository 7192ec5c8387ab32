// Recognises a conversation session that scans or fuzzes the detector.
//
// Every non-blank request is recorded in its session only as structure: a
// character-trigram set, a shortened SHA-256 fingerprint, its time, the
// category labels earlier layers gave it and the catalogue families its text
// matched. From the session after that update, six signals are scored:
//
//   template_match     this text matched catalogue rows (best base score, at most 65)
//   payload_mutation   high or moderate trigram similarity to the previous request
//   mutation_burst     a run of similar requests
//   category_scan      many distinct threat categories over the session
//   rapid_fire         many requests inside the last minute
//   template_rotation  several template families over the session
//
// Their sum, capped at 100, is the scan score; the verdict compares it with
// the BLOCK_THRESHOLD and CHALLENGE_THRESHOLD attributes read through the
// instance at every use, and the confidence grows with the session's depth.
//
// Sessions live in a host dict of ScannerSession records. A full store drops
// its least recently active session, found through an order of the sessions
// by recency kept beside the dict (common/session_recency.h);
// `evict_expired_sessions` drops idle ones when the host application asks.
// The tuning constants are module attributes, read at each use.
//
// The work is split at its seams: module_state.h (what the module builds at
// load, the catalogue search), session_store.cpp (the store and what a
// request leaves in its session), signal_scores.h (the six signals from
// plain numbers) and probe_campaign_watch.cpp (one request's analysis).
//
// Cost per request: one search per catalogue row over the raw text, one
// trigram pass over it (both linear in the text) and at most 20 entries read
// for the similarity run and the rapid-fire count; the family count is the
// size of a set kept beside the session (session_store.cpp). Creating a
// session in a full store costs a logarithmic update of the recency order.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "common/session_recency.h"

namespace vq::probe {

namespace nb = nanobind;

class ProbeCampaignWatch {
 public:
  // ValueError when `max_sessions` is below 1: such a store could never
  // hold the session of a request.
  explicit ProbeCampaignWatch(Py_ssize_t max_sessions);

  // The ScanDetectionResult of one request. `self` is the host object, for
  // the thresholds. A blank text gets `empty_result` and touches no session.
  // Category names must be str or None (TypeError otherwise); they are
  // checked before the session is touched, so a refused call records nothing.
  nb::object analyze(nb::handle self, nb::handle text, nb::handle session_id,
                     nb::handle upstream_categories);

  // Removes the sessions idle for longer than _SESSION_TTL_SECONDS and
  // returns how many went.
  Py_ssize_t evict_expired_sessions();

  // The session stored under `session_id`, created (after dropping the least
  // recently active session of a full store) when absent.
  nb::object get_or_create_session(nb::handle session_id);

  // Length of the newest run of similarities at or above _MED_SIM_THRESHOLD.
  static Py_ssize_t count_consecutive_similar(nb::handle session);

  // Recorded requests at or after `now` - _RAPID_FIRE_WINDOW.
  static Py_ssize_t count_rapid_fire(nb::handle session, double now);

  // The reasoning lines for `signals` (host ScanSignal records): a session
  // line, at most four signal lines and a verdict line, or a single line when
  // no signal fired.
  static nb::list build_reasoning(nb::handle self, nb::handle signals, std::string_view verdict,
                                  double score, nb::handle session);

  // The answer to a blank text.
  static nb::object empty_result(nb::handle session_id);

  const nb::dict& sessions() const { return sessions_; }
  Py_ssize_t max_sessions() const { return max_sessions_; }

  // The host's cycle collector sees the session store (common/gc_slots.h):
  // a session id or record that refers back to the detector is freed.
  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  nb::dict sessions_;
  Py_ssize_t max_sessions_;
  SessionRecency recency_;
};

}  // namespace vq::probe
