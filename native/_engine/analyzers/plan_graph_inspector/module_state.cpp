#include "module_state.h"

namespace vq::plan_graph {

namespace {
// Leaked on purpose: module-lifetime host objects must not be released after
// the interpreter has finalised.
ModuleState* installed = nullptr;
}  // namespace

void install_module_state(ModuleState* state) { installed = state; }

const ModuleState& state() { return *installed; }

double module_number(const char* name) { return vq::module_number(state().globals, name); }

}  // namespace vq::plan_graph
