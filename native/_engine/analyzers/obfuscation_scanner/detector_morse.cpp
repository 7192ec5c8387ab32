// The Morse code detector has not landed yet; until it does it finds nothing.
#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_morse(const ObfuscationScanner&, const ScanInput&) { return nb::none(); }

}  // namespace vq::obfuscation
