/*
 * Connects the native judgements to host objects. Each detector runs its search on the code
 * points, possibly without the interpreter lock, then takes up host work such as logging and
 * building the match once the lock is held again. Nothing found is returned as None.
 */
#include "_engine/analyzers/obfuscation_scanner/detector.h"

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/detector_rot13.h"
#include "_engine/analyzers/obfuscation_scanner/detector_tag_chars.h"
#include "_engine/analyzers/obfuscation_scanner/detector_zero_width.h"
#include "_engine/analyzers/obfuscation_scanner/hidden_html_patterns.h"
#include "_engine/analyzers/obfuscation_scanner/module_state.h"

namespace vq::obfuscation {

nb::object match_record(const ScanInput& input, const Finding& finding) {
  // The span counts code points, so the same offsets cut the matched original out of the host
  // string.
  return make_match(finding, substring(input.str, finding.original.start, finding.original.end));
}

nb::object detect_rot13(const ObfuscationScanner& scanner, const ScanInput& input) {
  const size_t length = input.text.size();
  const LetterCounts counts = unlocked_if_long(length, [&] { return ascii_letter_counts(input.text); });
  // The lower-casing works on the host string, so it stays outside the unlocked sections. It is
  // reached just when the ASCII count falls short, which spares most of the cost for ordinary
  // ASCII text.
  if (!enough_ascii_letters(counts) && !enough_letters(lower_text(input.str))) return nb::none();
  // Copied out first, so the unlocked search does not touch the scanner object.
  const double min_confidence = scanner.min_confidence;
  // Reuses the counts taken above instead of counting the letters again.
  const std::optional<Finding> found =
      unlocked_if_long(length, [&] { return find_rot13(input.text, counts, min_confidence); });
  return found ? match_record(input, *found) : nb::object(nb::none());
}

nb::object detect_zero_width_trigger(const ObfuscationScanner& scanner, const ScanInput& input) {
  const double min_confidence = scanner.min_confidence;
  const std::optional<ZeroWidthTrigger> found = unlocked_if_long(
      input.text.size(), [&] { return find_zero_width_trigger(input.text, min_confidence); });
  if (!found) return nb::none();
  // Built after the search, since creating a host string needs the lock.
  nb::str clean = from_text(found->finding.decoded);
  scanner_logger().warning(
      "zero_width_trigger: %d ZW chars, density=%.1f/1k, near_url=%s, near_tool=%s, "
      "confidence=%.2f | excerpt=%r",
      found->invisible_count, found->density_per_1k, found->near_link, found->near_tool,
      found->confidence, clean);
  return match_record(input, found->finding);
}

// The scanner is left unnamed because min_confidence plays no part here.
nb::object detect_tag_char_smuggling(const ObfuscationScanner&, const ScanInput& input) {
  const std::optional<TagSmuggling> found =
      unlocked_if_long(input.text.size(), [&] { return find_tag_char_smuggling(input.text); });
  if (!found) return nb::none();
  // The warning depends on a decoded text, but the match is returned with or without one.
  if (found->decoded_text) {
    scanner_logger().warning(
        "unicode_tag_smuggling: %d tag chars decoded to %d ASCII chars | decoded=%r",
        found->tag_chars, found->decoded.size(),
        from_text(TextView(found->decoded).substr(0, kLogExcerptLimit)));
  }
  return match_record(input, found->finding);
}

nb::object detect_hidden_html_text(const ObfuscationScanner&, const ScanInput& input) {
  return detect_hidden_html_text_with(input, default_hidden_html_patterns());
}

}  // namespace vq::obfuscation
