// The hidden-HTML detector's host patterns: the module's four compiled
// patterns (the defaults of `_detect_hidden_html_text`) and the detector run
// with whichever patterns a caller hands in.
#pragma once

#include <nanobind/nanobind.h>

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

namespace nb = nanobind;

// Host `re` objects: style hiding, attribute hiding, instruction hint and
// tag strip.
struct HiddenHtmlPatterns {
  nb::handle style_hiding;
  nb::handle attribute_hiding;
  nb::handle instruction_hint;
  nb::handle tag_strip;
};

// The module's own compiled patterns.
HiddenHtmlPatterns default_hidden_html_patterns();

// The detector with `patterns`: each of the module's own runs in plain C++
// (detector_hidden_html.h), any other object is applied as the host applies
// a pattern (finditer, sub, search). With all four the module's own, the
// whole judgement runs without the interpreter lock on a long text.
nb::object detect_hidden_html_text_with(const ScanInput& input, const HiddenHtmlPatterns& patterns);

}  // namespace vq::obfuscation
