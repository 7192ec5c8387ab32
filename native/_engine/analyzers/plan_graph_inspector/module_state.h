// Host objects shared by the plan inspector's operations, made once when the
// module loads and kept for the life of the process (common/host_cache.h).
//
// The module's tuning names (`_FANOUT_NODES`, `_MAX_SESSIONS`, ...) are
// ordinary module attributes and are read from the module's namespace at each
// use, so a host application or a test that rebinds one sees it take effect,
// as it would for a module written in the host language.
#pragma once

#include <nanobind/nanobind.h>

#include "common/literal_prefilter.h"
#include "common/logging.h"
#include "common/module_globals.h"
#include "common/regex.h"
#include "common/session_recency.h"

namespace vq::plan_graph {

namespace nb = nanobind;

struct ModuleState {
  ModuleGlobals globals;    // KeyError for a name the module does not bind
  nb::str validator_module; // invocation_vetter, imported at first use
  nb::object result_type;   // AgenticExecutionResult
  nb::object session_type;  // _SessionFanout
  ActivityField session_activity;  // _SessionFanout.last_active
  nb::object deque;         // collections.deque, the window of every new session
  Logger logger;
  Regex guard_disable;      // _GUARD_DISABLE_RE
  // The literals every guard match holds, found in one pass, so the host
  // pattern runs only on the node texts that hold them.
  LiteralPrefilter guard_prefilter;
};

// Publishes the module's logger, constants, guard pattern and records on
// `module` and builds its state; call once, while the module loads.
void load_module(nb::module_& module);
const ModuleState& state();

}  // namespace vq::plan_graph
