// Host objects shared by the plan inspector's operations, made once when the
// module loads.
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
  const LiteralPrefilter* guard_prefilter = nullptr;
  // `_normalise`, `_validator`, `_has_cycle` and `_session_trajectory`, as
  // the class was built with them.
  const ReplaceableMethods* operations = nullptr;
};

// Set once by the module's initialisation; lives as long as the process.
void install_module_state(ModuleState* state);
const ModuleState& state();

// The module attribute `name` as a number, read now; raises the host's
// errors when it is missing or not a number.
double module_number(const char* name);

}  // namespace vq::plan_graph
