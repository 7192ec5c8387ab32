// The hidden-HTML detector: instructions in markup that a browser does not show.
#pragma once

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_hidden_html_text(const ObfuscationScanner& scanner, const ScanInput& input);

// The detector's four patterns, host `re` objects: style hiding, attribute
// hiding, instruction hint and tag strip. The module's own compiled ones run
// on the linear-time scanner of hidden_markup.h; any other object is applied
// as given.
struct HiddenHtmlPatterns {
  nb::handle style_hiding;
  nb::handle attribute_hiding;
  nb::handle instruction_hint;
  nb::handle tag_strip;
};
HiddenHtmlPatterns default_hidden_html_patterns();
nb::object detect_hidden_html_text_with(const ScanInput& input,
                                        const HiddenHtmlPatterns& patterns);

}  // namespace vq::obfuscation
