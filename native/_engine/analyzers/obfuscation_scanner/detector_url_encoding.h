// The URL-encoding detector: runs of percent escapes.
#pragma once

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_url_encoding(const ObfuscationScanner& scanner, const ScanInput& input);

}  // namespace vq::obfuscation
