// The hidden-HTML detector: instructions in markup that a browser does not show.
//
// Its four patterns (style hiding, attribute hiding, instruction hint, tag
// strip) are parameters of the host method, the module's compiled patterns
// by default (hidden_html_patterns.h). The judgement is written once,
// against HiddenHtmlRules: the module's own patterns run in plain C++
// (OwnHiddenHtmlRules), and a caller's are applied by the host through the
// same interface.
#pragma once

#include <optional>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/finding.h"
#include "_engine/analyzers/obfuscation_scanner/hidden_markup.h"

namespace vq::obfuscation {

// What the detector asks of its patterns, over the text under scan.
class HiddenHtmlRules {
 public:
  virtual ~HiddenHtmlRules() = default;
  // The content of every element that the hiding pattern `how` matches, in
  // match order.
  virtual std::vector<Text> hidden_contents(Hiding how) const = 0;
  // `inner` with every tag replaced by one blank.
  virtual Text untagged(TextView inner) const = 0;
  // Whether the instruction hint occurs in `decoded`.
  virtual bool instruction_bearing(TextView decoded) const = 0;
};

// The module's own patterns, in linear time: the hiding patterns by
// hidden_markup.h, the tag strip by replace_tags_with_blank and the hint
// "ignore|disregard|...|<\s*system" (case-insensitive) by a matcher that
// tests each of its words at each position.
class OwnHiddenHtmlRules final : public HiddenHtmlRules {
 public:
  explicit OwnHiddenHtmlRules(TextView text) : text_(text) {}
  std::vector<Text> hidden_contents(Hiding how) const override;
  Text untagged(TextView inner) const override;
  bool instruction_bearing(TextView decoded) const override;

 private:
  TextView text_;
};

// The two cheap tests before any element search: the text holds a "<", and
// its lower case (str.lower(), asked only when it does) names "style" or
// "hidden". `lower_names_hiding` reads the second off the text itself, with
// no lower-cased copy: of all characters only the ASCII capitals lower to
// letters of these words where they count (the dotted capital I lowers to
// "i" and a combining dot, and neither word ends in "i").
bool holds_tag_start(TextView text);
bool names_hiding(TextView lowered);
bool lower_names_hiding(TextView text);

// A finding and what its warning line reports.
struct HiddenHtmlText {
  Finding finding;  // its decoded text is the joined hidden text
  size_t span_count;
  bool instruction_bearing;
};

// The judgement of a text that passed both tests.
std::optional<HiddenHtmlText> find_hidden_html_text(TextView text, const HiddenHtmlRules& rules);

}  // namespace vq::obfuscation
