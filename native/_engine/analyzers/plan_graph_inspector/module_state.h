// Host objects shared by the plan inspector's operations, made once when the
// module loads and kept for the life of the process (common/host_cache.h).
//
// The module's tuning names (`_FANOUT_NODES`, `_MAX_SESSIONS`, ...) are
// ordinary module attributes and are read from the module's namespace at each
// use, so a host application or a test that rebinds one sees it take effect,
// as it would for a module written in the host language.
#pragma once

#include <nanobind/nanobind.h>

#include "common/host_ops.h"
#include "common/literal_prefilter.h"
#include "common/logging.h"
#include "common/regex.h"
#include "common/replaceable_methods.h"

namespace vq::plan_graph {

namespace nb = nanobind;

struct ModuleState {
  nb::dict globals;         // the module's namespace
  nb::object result_type;   // AgenticExecutionResult
  nb::object session_type;  // _SessionFanout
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

// Takes note of `_normalise`, `_validator`, `_has_cycle` and
// `_session_trajectory` as the inspector class `cls` holds them; call once,
// when the class is complete.
void note_replaceable_operations(nb::handle cls);
const ReplaceableMethods& replaceable_operations();

// The module attribute `name` as a number, read now; raises the host's
// errors when it is missing or not a number.
double module_number(const char* name);

}  // namespace vq::plan_graph
