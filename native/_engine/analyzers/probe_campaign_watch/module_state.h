// What the probing detector builds while its module loads and keeps for the
// life of the process (common/host_cache.h): the tuning constants' namespace,
// the records, the compiled catalogue and its literal prefilter.
//
// The tuning constants (`_SESSION_WINDOW`, `_HIGH_SIM_THRESHOLD`, ...) are
// ordinary module attributes, read from the module's namespace at each use,
// so that rebinding one takes effect as it would in a module written in the
// host language.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "common/literal_prefilter.h"
#include "common/logging.h"
#include "common/module_globals.h"
#include "common/regex.h"
#include "common/session_recency.h"

namespace vq::probe {

namespace nb = nanobind;

inline constexpr Py_ssize_t kDefaultMaxSessions = 2000;

// One row of the catalogue (catalogue.h), compiled.
struct CatalogueRow {
  Regex pattern;
  const char* family;
  nb::object family_name;
  nb::object base_score;  // the host int of the row
  int base_score_value;
};

struct Records {
  nb::object template_entry_type;
  nb::object session_type;
  nb::object signal_type;
  nb::object result_type;
};

struct ModuleState {
  ModuleGlobals globals;  // the tuning constants are read from here at each use
  Logger logger;
  Records records;
  ActivityField session_activity;  // ScannerSession.last_active
  std::vector<CatalogueRow> catalogue;
  LiteralPrefilter catalogue_prefilter;  // the rows, in catalogue order
  nb::object sorted;                     // builtins.sorted, for a session's template families
};

// Makes the module's constants, records and catalogue; call once at load,
// before anything else of the module is used.
void load_module(nb::module_& module);
const ModuleState& state();

// A new catalogue entry: `pattern` compiled case-insensitive with the dot
// matching newlines; `family` and `score` kept as given.
nb::object make_template_entry(nb::handle pattern, nb::handle family, nb::handle score);

// The rows whose pattern finds a match in `text` (a host str), in catalogue
// order. One literal pass names the rows that may match; the host pattern
// decides.
std::vector<const CatalogueRow*> matching_rows(nb::handle text);

}  // namespace vq::probe
