#include "_engine/standalone_engine/module_state.h"

namespace vq::standalone {

namespace {
// Leaked on purpose: module-lifetime host objects must not be released after
// the interpreter has finalised.
ModuleState* installed = nullptr;
}  // namespace

void install_module_state(ModuleState* state) { installed = state; }

const ModuleState& state() { return *installed; }

nb::object module_attr(const char* name) { return state().globals[name]; }

}  // namespace vq::standalone
