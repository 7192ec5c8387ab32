// The stretch of the text that a hidden-channel match reports as its
// original: the invisible payload can sit anywhere, so the three
// hidden-channel detectors (zero-width, tag characters, hidden HTML) report
// the beginning of the text and fingerprint exactly that.
#pragma once

#include <nanobind/nanobind.h>

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

struct OriginalExcerpt {
  nb::str text;  // the first 200 code points (all of a shorter text)
  nb::str hash;  // their SHA-256 fingerprint
};

OriginalExcerpt original_excerpt(const ScanInput& input);

}  // namespace vq::obfuscation
