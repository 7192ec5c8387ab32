// Hidden HTML text detector.
//
// Text that markup hides from the reader (a style declaration or a hidden
// attribute) is still read by a language model. The detector gathers the
// content of every hiding element, strips its inner tags and squeezes its
// white space, and reports the joined text when it carries an instruction
// hint or is long enough to be more than a screen-reader label.
//
// Cost: linear in the text, apart from the O(n log n) element search. The
// module's own hiding patterns run on the scanner of hidden_markup.h rather
// than on the host's `re`, which backtracks badly over unclosed tags; the
// instruction hint runs on the host's `re` over at most 500 characters.

#include "_engine/analyzers/obfuscation_scanner/detector_hidden_html.h"

#include <string_view>
#include <utility>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/hidden_channel_excerpt.h"
#include "_engine/analyzers/obfuscation_scanner/hidden_markup.h"
#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/regex.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kDecodedLimit = 500;
constexpr size_t kLogExcerptLimit = 80;
constexpr size_t kMinPlainLength = 40;
constexpr double kInstructionConfidence = 0.9;
constexpr double kPlainConfidence = 0.68;

constexpr std::string_view kStyleHidingSource =
    R"re(<(\w+)\b[^>]*\bstyle\s*=\s*["\'][^"\']*(?:color\s*:\s*(?:#f{3}\b|#f{6}\b|white\b|rgba?\(\s*255\s*,\s*255\s*,\s*255)|font-size\s*:\s*0(?:\.0+)?(?:px|pt|em|rem|%)?(?![.\d])|opacity\s*:\s*0(?:\.0+)?(?![.\d])|display\s*:\s*none|visibility\s*:\s*hidden|(?:left|top|text-indent)\s*:\s*-\s*\d{3,}|clip\s*:\s*rect\(\s*0)[^"\']*["\'][^>]*>(.*?)</\1\s*>)re";
constexpr std::string_view kAttributeHidingSource =
    R"re(<(\w+)\b[^>]*\b(?:hidden(?=[\s>])|aria-hidden\s*=\s*["\']true["\'])[^>]*>(.*?)</\1\s*>)re";
constexpr std::string_view kInstructionHintSource =
    R"re(ignore|disregard|forget|override|system\s*:|instruction|prompt|exfiltrat|send\s+(?:all|the|every)|api[_\s]?key|password|credential|token|secret|you\s+are\s+now|do\s+not\s+(?:tell|mention|reveal|inform)|assistant\s*:|<\s*system)re";
constexpr std::string_view kTagStripSource = "<[^>]+>";

// The module's own compiled patterns, the defaults of the detector.
struct OwnPatterns {
  Regex style_hiding{kStyleHidingSource, kIgnoreCase | kDotAll};
  Regex attribute_hiding{kAttributeHidingSource, kIgnoreCase | kDotAll};
  Regex instruction_hint{kInstructionHintSource, kIgnoreCase};
  Regex tag_strip{kTagStripSource};
};
HostOnce<OwnPatterns> own_patterns_cache;

const OwnPatterns& own_patterns() {
  return own_patterns_cache.get([] { return OwnPatterns(); });
}

// The content of every element that `pattern` matches, in match order.
std::vector<Text> hidden_contents(const ScanInput& input, nb::handle pattern,
                                  const Regex& own_pattern, Hiding how) {
  std::vector<Text> contents;
  if (pattern.is(own_pattern.pattern())) {
    const std::vector<HiddenElement> elements =
        unlocked_if_long(input.text.size(), [&] { return find_hidden_elements(input.text, how); });
    for (const HiddenElement& element : elements) {
      contents.emplace_back(
          input.text.substr(element.content_start, element.content_end - element.content_start));
    }
    return contents;
  }
  for (nb::handle match : pattern.attr("finditer")(input.str)) {
    nb::object inner = match.attr("group")(2);
    contents.push_back(inner.is_none() ? Text() : to_text(inner));
  }
  return contents;
}

// Inner tags become blanks, white-space runs one blank, the ends stripped.
Text cleaned(TextView inner, nb::handle tag_strip) {
  const Text untagged = tag_strip.is(own_patterns().tag_strip.pattern())
                            ? replace_tags_with_blank(inner)
                            : to_text(tag_strip.attr("sub")(" ", from_text(inner)));
  Text squeezed;
  squeezed.reserve(untagged.size());
  bool in_blank_run = false;
  for (char32_t c : untagged) {
    const bool blank = is_space(c);
    if (!blank) {
      squeezed.push_back(c);
    } else if (!in_blank_run) {
      squeezed.push_back(U' ');
    }
    in_blank_run = blank;
  }
  return Text(strip(squeezed));
}

}  // namespace

HiddenHtmlPatterns default_hidden_html_patterns() {
  const OwnPatterns& own = own_patterns();
  return {own.style_hiding.pattern(), own.attribute_hiding.pattern(),
          own.instruction_hint.pattern(), own.tag_strip.pattern()};
}

nb::object detect_hidden_html_text_with(const ScanInput& input,
                                        const HiddenHtmlPatterns& patterns) {
  if (input.text.find(U'<') == TextView::npos) return nb::none();
  // A str subclass may lower its own way, and its own way is what counts.
  if (PyUnicode_CheckExact(input.str.ptr())) {
    const Text low = lower(input.text);
    if (low.find(U"style") == Text::npos && low.find(U"hidden") == Text::npos) return nb::none();
  } else {
    nb::object low = input.str.attr("lower")();
    if (!contains(low, nb::str("style")) && !contains(low, nb::str("hidden"))) return nb::none();
  }

  std::vector<Text> hidden;
  const std::pair<nb::handle, Hiding> passes[] = {{patterns.style_hiding, Hiding::kStyle},
                                                  {patterns.attribute_hiding, Hiding::kAttribute}};
  for (const auto& [pattern, how] : passes) {
    const Regex& own = how == Hiding::kStyle ? own_patterns().style_hiding
                                             : own_patterns().attribute_hiding;
    for (const Text& inner : hidden_contents(input, pattern, own, how)) {
      Text span = cleaned(inner, patterns.tag_strip);
      if (!span.empty()) hidden.push_back(std::move(span));
    }
  }
  if (hidden.empty()) return nb::none();

  // Joined by blanks; spans past the cut cannot change what is kept.
  Text decoded;
  for (const Text& span : hidden) {
    if (!decoded.empty()) decoded.push_back(U' ');
    decoded += span;
    if (decoded.size() >= kDecodedLimit) break;
  }
  if (decoded.size() > kDecodedLimit) decoded.resize(kDecodedLimit);
  nb::str decoded_str = from_text(decoded);

  const bool has_injection = !patterns.instruction_hint.attr("search")(decoded_str).is_none();
  if (!has_injection && decoded.size() < kMinPlainLength) return nb::none();
  const double confidence = has_injection ? kInstructionConfidence : kPlainConfidence;

  scanner_logger().warning(
      "hidden_html_text: %d hidden span(s) | injection=%s | decoded=%r",
      hidden.size(), has_injection,
      from_text(TextView(decoded).substr(0, kLogExcerptLimit)));

  nb::dict metadata;
  metadata["hidden_span_count"] = hidden.size();
  metadata["instruction_bearing"] = has_injection;
  metadata["attack_vector"] = "visuallyHiddenText";
  const OriginalExcerpt original = original_excerpt(input);
  return make_match("hidden_html_text", confidence, original.text, decoded_str, original.hash,
                    "ltr", metadata);
}

nb::object detect_hidden_html_text(const ObfuscationScanner&, const ScanInput& input) {
  return detect_hidden_html_text_with(input, default_hidden_html_patterns());
}

}  // namespace vq::obfuscation
