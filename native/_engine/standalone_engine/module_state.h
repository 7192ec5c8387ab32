// Host objects of the community engine module, made once when it loads.
//
// The six names taken from the pattern data module are ordinary attributes of
// this module and are read from its namespace at every use (the two table
// functions at each detector construction, the two scoring functions at each
// analysis, the lexicon by the engine's text form), so an application or a
// test that rebinds one sees it take effect, as with a module written in the
// host language.
#pragma once

#include <nanobind/nanobind.h>

#include "common/logging.h"
#include "common/module_globals.h"

namespace vq::standalone {

namespace nb = nanobind;

inline constexpr const char* kUpgradeNote =
    "Upgrade to the API tier for 90+ threat categories, full semantic embeddings, agentic "
    "pipeline protection, and multi-turn analysis. Set VELQUORA_API_KEY or pass api_key= to "
    "Tessaron().";

struct ModuleState {
  ModuleGlobals globals;  // KeyError for a name the module does not bind
  Logger logger;
  nb::object external_contexts;      // _EXTERNAL_CONTEXTS
  nb::object suppress_for_external;  // _SUPPRESS_FOR_EXTERNAL
  nb::object no_suppression;         // the one shared empty frozenset
  nb::object mitigator_roles;        // _CommunityDetector._MITIGATOR_ROLES
  nb::object threat_analysis;        // the record types
  nb::object output_analysis_result;
  nb::object tool_call_scan_result;
  nb::object tool_output_scan_result;
  nb::object tessaron_config;
  nb::object challenge_exception;
};

// Builds the state while `module` loads, binding `logger` and then the
// tables and records of community_records.h in `module`, and returns it.
// Call once, at load.
const ModuleState& load_module_state(nb::module_& module);
// The state the module built while it loaded.
const ModuleState& state();

}  // namespace vq::standalone
