// The reversed-text detector: sentences that read as threat words backwards.
#pragma once

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_reversed(const ObfuscationScanner& scanner, const ScanInput& input);

}  // namespace vq::obfuscation
