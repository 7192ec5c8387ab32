#include "_engine/analyzers/obfuscation_scanner/learned_table.h"

namespace vq::obfuscation {

nb::object LearnedTable::lookup(nb::handle) const { return nb::none(); }

}  // namespace vq::obfuscation
