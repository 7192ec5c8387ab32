// The Base64 detector: standard and URL-safe runs that decode to readable text.
#pragma once

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_base64(const ObfuscationScanner& scanner, const ScanInput& input);

// The text that `candidate` decodes to, as standard and then as URL-safe
// Base64 with its missing padding added; nullopt when neither decodes.
std::optional<nb::str> try_base64_decode(TextView candidate);

}  // namespace vq::obfuscation
