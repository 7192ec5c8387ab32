// The detectors of the encoding scanner and the order in which they run.
//
// A detector is a plain function: it looks at the whole text under scan and
// returns one `EncodingMatch` (module_state.h) or None. It keeps no state,
// takes no lock, and reads of the scanner only `min_confidence`. Its errors
// propagate; the run logs them and goes on with the next detector.
//
// Each detector lives in its own header and source, detector_<name>.h and
// .cpp, and has one row in the run order (run_order.cpp), which also names
// the scanner method that exposes it.
//
// Anything a detector needs from the host (compiled patterns, library
// functions) it keeps in a HostOnce (common/host_cache.h), built on first
// use.
#pragma once

#include <nanobind/nanobind.h>

#include <span>

#include "_engine/analyzers/obfuscation_scanner/scanner.h"
#include "common/text.h"
#include "common/unlocked.h"

namespace vq::obfuscation {

namespace nb = nanobind;

// The text under scan, both as the host object (for host patterns and
// slices) and as code points (for per-character work).
struct ScanInput {
  nb::handle str;
  TextView text;
};

using DetectFn = nb::object (*)(const ObfuscationScanner& scanner, const ScanInput& input);

struct Detector {
  const char* method;  // the scanner method, e.g. "_detect_base64"
  DetectFn detect;
};

// The fixed run order of the scan.
std::span<const Detector> run_order();

}  // namespace vq::obfuscation
