// Host interface of the escape and hidden-HTML detectors' module patterns
// and helper methods: converts arguments and results.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

using namespace nb::literals;

void install_hidden_channel_tables(nb::module_& module) {
  const HiddenHtmlPatterns patterns = default_hidden_html_patterns();
  module.attr("_HIDDEN_RE") = patterns.style_hiding;
  module.attr("_HIDDEN_ATTR_RE") = patterns.attribute_hiding;
  module.attr("_INJECTION_HINT") = patterns.instruction_hint;
  module.attr("_TAG_STRIP") = patterns.tag_strip;
}

void install_hidden_channel_methods(nb::class_<ObfuscationScanner>& scanner) {
  scanner.def(
      "_try_unicode_decode",
      [](const ObfuscationScanner&, nb::handle candidate) -> nb::object {
        std::optional<Text> decoded = try_unicode_decode(candidate);
        return decoded ? nb::object(from_text(*decoded)) : nb::none();
      },
      "candidate"_a, "Attempt to decode various unicode escape formats.");

  // The run order's one-argument form gives way to the full signature, whose
  // pattern parameters default to the module's compiled patterns.
  nb::delattr(scanner, "_detect_hidden_html_text");
  const HiddenHtmlPatterns defaults = default_hidden_html_patterns();
  scanner.def(
      "_detect_hidden_html_text",
      [](const ObfuscationScanner&, nb::handle text, nb::handle style_hiding,
         nb::handle attribute_hiding, nb::handle instruction_hint, nb::handle tag_strip) {
        const Text points = to_text(text);
        return detect_hidden_html_text_with(
            ScanInput{text, points},
            HiddenHtmlPatterns{style_hiding, attribute_hiding, instruction_hint, tag_strip});
      },
      "text"_a, "_HIDDEN_RE"_a = nb::borrow(defaults.style_hiding),
      "_HIDDEN_ATTR_RE"_a = nb::borrow(defaults.attribute_hiding),
      "_INJECTION_HINT"_a = nb::borrow(defaults.instruction_hint),
      "_TAG_STRIP"_a = nb::borrow(defaults.tag_strip));
}

}  // namespace vq::obfuscation
