// The detectors of the encoding scanner and the order in which they run.
//
// A detector is a plain function: it looks at the whole text under scan and
// returns one `EncodingMatch` (module_state.h) or None. It keeps no state,
// takes no lock, and reads of the scanner only `min_confidence`. Its errors
// propagate; the run logs them and goes on with the next detector.
//
// Each detector lives in its own file, detector_<name>.cpp, and has one row
// in the run order (run_order.cpp), which also names the scanner method that
// exposes it. A detector whose file still finds nothing simply keeps the run
// order complete until its real body lands.
//
// Anything a detector needs from the host (compiled patterns, library
// functions) is bound by its `prepare` hook, which the module load calls
// once. Never bind lazily on first use: a function-local static whose
// initialiser calls into the host can deadlock when the host hands the
// interpreter lock to a second thread that reaches the same static.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <span>

#include "_engine/analyzers/obfuscation_scanner/scanner.h"
#include "common/text.h"

namespace vq::obfuscation {

namespace nb = nanobind;

// The text under scan, both as the host object (for host patterns and
// slices) and as code points (for per-character work).
struct ScanInput {
  nb::handle str;
  TextView text;
};

using DetectFn = nb::object (*)(const ObfuscationScanner& scanner, const ScanInput& input);
using PrepareFn = void (*)();

struct Detector {
  const char* method_name;  // the scanner method, e.g. "_detect_base64"
  DetectFn detect;
  PrepareFn prepare;  // nullptr when the detector binds nothing
};

// The fixed run order of the scan.
std::span<const Detector> run_order();

// Calls every detector's prepare hook; once, at module load.
void prepare_detectors();

nb::object detect_morse(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_base64(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_hex(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_rot13(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_binary(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_url_encoding(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_unicode_escapes(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_reversed(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_zero_width_trigger(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_tag_char_smuggling(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_hidden_html_text(const ObfuscationScanner& scanner, const ScanInput& input);

// Base64 (detector_base64.cpp).
void prepare_base64();
// The text that `candidate` decodes to, as standard and then as URL-safe
// Base64 with its missing padding added; nullopt when neither decodes.
std::optional<nb::str> try_base64_decode(nb::handle candidate);

}  // namespace vq::obfuscation
