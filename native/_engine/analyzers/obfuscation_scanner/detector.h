// The detectors of the encoding scanner, as the scan runs them and the
// class binds them as methods, and the order in which they run.
//
// A detector's judgement is plain C++: detector_<name>.h finds over the text
// under scan and returns a Finding (finding.h) or nothing. The detector here
// runs it (without the interpreter lock when the text is long), writes the
// detector's warning line when it has one, and makes the `EncodingMatch`
// (module_state.h). It keeps no state, takes no lock, and reads of the
// scanner only `min_confidence`. Its errors propagate; the run logs them
// and goes on with the next detector.
//
// Each detector has one row in the run order (run_order.cpp), which also
// names the scanner method that exposes it.
#pragma once

#include <nanobind/nanobind.h>

#include <span>

#include "_engine/analyzers/obfuscation_scanner/finding.h"
#include "_engine/analyzers/obfuscation_scanner/scanner.h"
#include "common/text.h"
#include "common/unlocked.h"

namespace vq::obfuscation {

namespace nb = nanobind;

// The text under scan, both as the host object (for host patterns and
// slices) and as code points.
struct ScanInput {
  nb::handle str;
  TextView text;
};

// How much of a decoded text a detector's warning line shows, in code points.
inline constexpr size_t kLogExcerptLimit = 80;

// The `EncodingMatch` of a finding over the text under scan.
nb::object match_record(const ScanInput& input, const Finding& finding);

using DetectFn = nb::object (*)(const ObfuscationScanner& scanner, const ScanInput& input);

struct Detector {
  const char* method;  // the scanner method, e.g. "_detect_base64"
  DetectFn detect;
};

// The fixed run order of the scan.
std::span<const Detector> run_order();

// A detector whose judgement is `Find` alone.
template <FindFn Find>
nb::object detect(const ObfuscationScanner& scanner, const ScanInput& input) {
  const double min_confidence = scanner.min_confidence;
  const std::optional<Finding> found =
      unlocked_if_long(input.text.size(), [&] { return Find(input.text, min_confidence); });
  return found ? match_record(input, *found) : nb::object(nb::none());
}

// The detectors that need more than their judgement: the lower case of the
// text, a warning line, or host patterns.
nb::object detect_rot13(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_zero_width_trigger(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_tag_char_smuggling(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_hidden_html_text(const ObfuscationScanner& scanner, const ScanInput& input);

}  // namespace vq::obfuscation
