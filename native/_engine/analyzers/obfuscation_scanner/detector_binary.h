// The binary detector: white-space separated 8-bit groups.
#pragma once

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_binary(const ObfuscationScanner& scanner, const ScanInput& input);

// The text that white-space separated 8-bit groups spell; groups of another
// length are dropped, and nullopt when a kept group is not binary.
std::optional<Text> try_binary_decode(TextView candidate);

}  // namespace vq::obfuscation
