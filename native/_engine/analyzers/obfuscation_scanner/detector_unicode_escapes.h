// The escape detector: backslash escapes and numeric character references.
#pragma once

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_unicode_escapes(const ObfuscationScanner& scanner, const ScanInput& input);

// What `candidate` decodes to by the first of three decoders whose result
// differs from it (the host's backslash-escape codec, numeric character
// references, "\u"/"\U" substitution); nullopt when none does.
std::optional<Text> try_unicode_decode(nb::handle candidate);

}  // namespace vq::obfuscation
