// The zero-width detector: invisible characters near links and tool words.
#pragma once

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_zero_width_trigger(const ObfuscationScanner& scanner, const ScanInput& input);


}  // namespace vq::obfuscation
