// The tag-character detector: Unicode tag characters and variation selectors that carry text.
#pragma once

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_tag_char_smuggling(const ObfuscationScanner& scanner, const ScanInput& input);

}  // namespace vq::obfuscation
