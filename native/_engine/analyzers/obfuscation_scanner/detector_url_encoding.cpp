// The URL-encoded text detector has not landed yet; until it does it finds nothing.
#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_url_encoding(const ObfuscationScanner&, const ScanInput&) { return nb::none(); }

}  // namespace vq::obfuscation
