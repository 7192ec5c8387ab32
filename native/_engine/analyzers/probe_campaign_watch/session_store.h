// What one request leaves in its session record (ScannerSession).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "_engine/analyzers/probe_campaign_watch/module_state.h"

namespace vq::probe {

namespace nb = nanobind;

// Records the request in `session`, all but its time: its trigram set,
// fingerprint, time stamp and categories in the window queues, its catalogue
// matches in the template hits (of which a long session keeps the latest
// 1000) and its categories among those seen, and counts it. Returns the
// session's distinct template families.
nb::set record_request(nb::handle session, const nb::frozenset& trigrams, const std::string& fingerprint,
                       nb::handle now, const nb::list& categories, const std::vector<const CatalogueRow*>& matched);

// Recorded requests of `session` at or after `cutoff`, a wall-clock time.
Py_ssize_t requests_since(nb::handle session, double cutoff);

}  // namespace vq::probe
