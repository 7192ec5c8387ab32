/*
 * Holds the four hidden-HTML regexes, built through one cache, and runs the detector with them or
 * with a caller's replacements. A prefilter first turns away texts without a tag start or a hiding
 * name. Object identity then picks the path: with all four patterns the module's own,
 * OwnHiddenHtmlRules does the judging, otherwise GivenHiddenHtmlRules makes host regex calls for
 * just the patterns that differ. A finding is logged and then becomes a match record.
 */
#include "_engine/analyzers/obfuscation_scanner/hidden_html_patterns.h"

#include <optional>
#include <string_view>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/detector_hidden_html.h"
#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "common/host_cache.h"
#include "common/regex.h"
#include "common/text.h"

namespace vq::obfuscation {

namespace {

// Group 1 is the tag name that the closing tag must repeat, group 2 the content. The lookahead
// after a zero refuses a further point or digit: "opacity:0.00" matches, while "opacity:0.05"
// fails both as "0.0" before "5" and as "0" before ".".
constexpr std::string_view kStyleHidingSource =
    R"re(<(\w+)\b[^>]*\bstyle\s*=\s*["\'][^"\']*(?:color\s*:\s*(?:#f{3}\b|#f{6}\b|white\b|rgba?\(\s*255\s*,\s*255\s*,\s*255)|font-size\s*:\s*0(?:\.0+)?(?:px|pt|em|rem|%)?(?![.\d])|opacity\s*:\s*0(?:\.0+)?(?![.\d])|display\s*:\s*none|visibility\s*:\s*hidden|(?:left|top|text-indent)\s*:\s*-\s*\d{3,}|clip\s*:\s*rect\(\s*0)[^"\']*["\'][^>]*>(.*?)</\1\s*>)re";
constexpr std::string_view kAttributeHidingSource =
    R"re(<(\w+)\b[^>]*\b(?:hidden(?=[\s>])|aria-hidden\s*=\s*["\']true["\'])[^>]*>(.*?)</\1\s*>)re";
constexpr std::string_view kInstructionHintSource =
    R"re(ignore|disregard|forget|override|system\s*:|instruction|prompt|exfiltrat|send\s+(?:all|the|every)|api[_\s]?key|password|credential|token|secret|you\s+are\s+now|do\s+not\s+(?:tell|mention|reveal|inform)|assistant\s*:|<\s*system)re";
constexpr std::string_view kTagStripSource = "<[^>]+>";

struct OwnPatterns {
  // Dot-all lets the content group run across line breaks.
  Regex style_hiding{kStyleHidingSource, kIgnoreCase | kDotAll};
  Regex attribute_hiding{kAttributeHidingSource, kIgnoreCase | kDotAll};
  Regex instruction_hint{kInstructionHintSource, kIgnoreCase};
  Regex tag_strip{kTagStripSource};
};
// The identity checks below work because the default handles and the patterns they are compared
// with come from this one instance.
HostOnce<OwnPatterns> own_patterns_cache;

const OwnPatterns& own_patterns() {
  return own_patterns_cache.get([] { return OwnPatterns(); });
}

// A caller's patterns where they differ from the module's own, which still
// run in plain C++.
class GivenHiddenHtmlRules final : public HiddenHtmlRules {
 public:
  GivenHiddenHtmlRules(const ScanInput& input, const HiddenHtmlPatterns& patterns)
      : input_(input), patterns_(patterns), own_(input.text) {}

  std::vector<Text> hidden_contents(Hiding how) const override {
    const nb::handle pattern = how == Hiding::kStyle ? patterns_.style_hiding : patterns_.attribute_hiding;
    const Regex& own = how == Hiding::kStyle ? own_patterns().style_hiding : own_patterns().attribute_hiding;
    if (pattern.is(own.pattern())) return own_.hidden_contents(how);
    std::vector<Text> contents;
    for (nb::handle match : pattern.attr("finditer")(input_.str)) {
      // Group 2 must exist in a caller's pattern, or this call raises. A group that took no part
      // in the match gives None, kept as an empty text so the match still has its entry.
      nb::object inner = match.attr("group")(2);
      contents.push_back(inner.is_none() ? Text() : to_text(inner));
    }
    return contents;
  }

  Text untagged(TextView inner) const override {
    if (patterns_.tag_strip.is(own_patterns().tag_strip.pattern())) return own_.untagged(inner);
    // A space, not nothing, replaces each tag: "send<br>all" becomes "send all", which the default
    // hint can match, where "sendall" would not.
    return to_text(patterns_.tag_strip.attr("sub")(" ", from_text(inner)));
  }

  bool instruction_bearing(TextView decoded) const override {
    if (patterns_.instruction_hint.is(own_patterns().instruction_hint.pattern())) {
      return own_.instruction_bearing(decoded);
    }
    return !patterns_.instruction_hint.attr("search")(from_text(decoded)).is_none();
  }

 private:
  // Both references must outlive this object, which holds no copy of the input or the pattern
  // handles.
  const ScanInput& input_;
  const HiddenHtmlPatterns& patterns_;
  OwnHiddenHtmlRules own_;
};

bool may_hide_text(const ScanInput& input) {
  // This gate runs before any pattern, so a caller's patterns are not tried on a text it rejects.
  if (!holds_tag_start(input.text)) return false;
  // str.lower() of an exact str is the host's own (unicode.h gives it): a
  // str subclass may lower its own way, and its own way is what counts.
  return PyUnicode_CheckExact(input.str.ptr()) ? lower_names_hiding(input.text) : names_hiding(lower_text(input.str));
}

// One foreign pattern is enough to keep the whole run under the interpreter lock, since applying
// it calls into the host.
bool all_own(const HiddenHtmlPatterns& patterns) {
  const OwnPatterns& own = own_patterns();
  return patterns.style_hiding.is(own.style_hiding.pattern()) &&
         patterns.attribute_hiding.is(own.attribute_hiding.pattern()) &&
         patterns.instruction_hint.is(own.instruction_hint.pattern()) &&
         patterns.tag_strip.is(own.tag_strip.pattern());
}

}  // namespace

// The handles own no reference; the cached patterns keep the objects alive.
HiddenHtmlPatterns default_hidden_html_patterns() {
  const OwnPatterns& own = own_patterns();
  return {own.style_hiding.pattern(), own.attribute_hiding.pattern(),
          own.instruction_hint.pattern(), own.tag_strip.pattern()};
}

nb::object detect_hidden_html_text_with(const ScanInput& input, const HiddenHtmlPatterns& patterns) {
  if (!may_hide_text(input)) return nb::none();
  const std::optional<HiddenHtmlText> found =
      all_own(patterns)
          ? unlocked_if_long(input.text.size(),
                             [&] { return find_hidden_html_text(input.text, OwnHiddenHtmlRules(input.text)); })
          : find_hidden_html_text(input.text, GivenHiddenHtmlRules(input, patterns));
  if (!found) return nb::none();
  // The limit shortens the logged text alone; the record is made from the full finding.
  scanner_logger().warning("hidden_html_text: %d hidden span(s) | injection=%s | decoded=%r",
                           found->span_count, found->instruction_bearing,
                           from_text(TextView(found->finding.decoded).substr(0, kLogExcerptLimit)));
  return match_record(input, found->finding);
}

}  // namespace vq::obfuscation
