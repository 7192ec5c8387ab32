// The hexadecimal detector: "\x41", "41 42" and "0x41" runs.
#pragma once

#include <optional>
#include <string_view>

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_hex(const ObfuscationScanner& scanner, const ScanInput& input);

// The text that `candidate` spells in the hex notation `style` ("python_hex",
// "space_hex" or "c_hex"); nullopt for another style or a candidate that
// does not decode.
std::optional<Text> try_hex_decode(TextView candidate, std::string_view style);

}  // namespace vq::obfuscation
