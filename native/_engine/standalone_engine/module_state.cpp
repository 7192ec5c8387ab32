/*
 * Holds the module's host objects in one place, filled at load and read through state().
 */
#include "_engine/standalone_engine/module_state.h"

#include "_engine/standalone_engine/community_records.h"
#include "common/host_cache.h"

namespace vq::standalone {

namespace {
HostOnce<ModuleState> loaded;
}  // namespace

const ModuleState& load_module_state(nb::module_& module) {
  return loaded.get([&] {
    ModuleState built{ModuleGlobals(module, ModuleGlobals::Missing::key_error), module_logger(module)};
    define_tables(module, built);
    define_records(module, built);
    return built;
  });
}

// Builds nothing itself, so load_module_state must have finished before the first call.
const ModuleState& state() { return *loaded; }

}  // namespace vq::standalone
