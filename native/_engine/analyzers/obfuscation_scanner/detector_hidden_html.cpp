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
// instruction hint looks at most 500 characters.

#include "_engine/analyzers/obfuscation_scanner/detector_hidden_html.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "_engine/analyzers/obfuscation_scanner/case_blind_text.h"
#include "_engine/analyzers/obfuscation_scanner/hidden_channel_excerpt.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kDecodedLimit = 500;
constexpr size_t kMinPlainLength = 40;
constexpr double kInstructionConfidence = 0.9;
constexpr double kPlainConfidence = 0.68;

// The hint's alternatives that are plain words.
constexpr std::string_view kHintWords[] = {
    "ignore", "disregard", "forget", "override", "instruction", "prompt",
    "exfiltrat", "password", "credential", "token", "secret"};

// `first` then one or more blanks, then one of `next`.
bool words_apart(const CaseBlindText& text, size_t i, std::string_view first,
                 std::initializer_list<std::string_view> next) {
  if (!text.word_at(i, first)) return false;
  const size_t after = i + first.size();
  const size_t word = text.skip_blanks(after);
  if (word == after) return false;
  for (std::string_view candidate : next) {
    if (text.word_at(word, candidate)) return true;
  }
  return false;
}

// `word`, blanks or none, then ":".
bool labelled(const CaseBlindText& text, size_t i, std::string_view word) {
  return text.word_at(i, word) && text.at(text.skip_blanks(i + word.size())) == U':';
}

// Whether one of the hint's alternatives matches at `i`. Each is a fixed
// word sequence whose blank runs are taken whole (a shorter run leaves a
// blank where a letter must stand), so testing each at each position finds
// what the host's search finds.
bool hint_at(const CaseBlindText& text, size_t i) {
  for (std::string_view word : kHintWords) {
    if (text.word_at(i, word)) return true;
  }
  if (labelled(text, i, "system") || labelled(text, i, "assistant")) return true;
  if (words_apart(text, i, "send", {"all", "the", "every"})) return true;
  if (text.word_at(i, "api")) {
    const char32_t between = text.at(i + 3);
    if (text.word_at(i + 3, "key")) return true;
    if ((between == U'_' || is_space(between)) && text.word_at(i + 4, "key")) return true;
  }
  if (text.word_at(i, "you")) {
    const size_t are = text.skip_blanks(i + 3);
    if (are > i + 3 && words_apart(text, are, "are", {"now"})) return true;
  }
  if (text.word_at(i, "do")) {
    const size_t no = text.skip_blanks(i + 2);
    if (no > i + 2 && words_apart(text, no, "not", {"tell", "mention", "reveal", "inform"})) return true;
  }
  return text.at(i) == U'<' && text.word_at(text.skip_blanks(i + 1), "system");
}

}  // namespace

std::vector<Text> OwnHiddenHtmlRules::hidden_contents(Hiding how) const {
  std::vector<Text> contents;
  for (const HiddenElement& element : find_hidden_elements(text_, how)) {
    contents.emplace_back(text_.substr(element.content_start, element.content_end - element.content_start));
  }
  return contents;
}

Text OwnHiddenHtmlRules::untagged(TextView inner) const { return replace_tags_with_blank(inner); }

bool OwnHiddenHtmlRules::instruction_bearing(TextView decoded) const {
  const CaseBlindText text(decoded);
  for (size_t i = 0; i < text.size(); ++i) {
    if (hint_at(text, i)) return true;
  }
  return false;
}

bool holds_tag_start(TextView text) { return text.find(U'<') != TextView::npos; }

bool names_hiding(TextView lowered) {
  return lowered.find(U"style") != TextView::npos || lowered.find(U"hidden") != TextView::npos;
}

bool lower_names_hiding(TextView text) {
  const auto holds = [text](std::string_view word) {
    const auto same_when_lowered = [](char32_t c, char letter) { return ascii_lower(c) == static_cast<char32_t>(letter); };
    return std::search(text.begin(), text.end(), word.begin(), word.end(), same_when_lowered) != text.end();
  };
  return holds("style") || holds("hidden");
}

std::optional<HiddenHtmlText> find_hidden_html_text(TextView text, const HiddenHtmlRules& rules) {
  std::vector<Text> hidden;
  for (Hiding how : {Hiding::kStyle, Hiding::kAttribute}) {
    for (const Text& inner : rules.hidden_contents(how)) {
      Text span(strip(collapse_whitespace(rules.untagged(inner))));
      if (!span.empty()) hidden.push_back(std::move(span));
    }
  }
  if (hidden.empty()) return std::nullopt;

  // Joined by blanks; spans past the cut cannot change what is kept.
  Text decoded;
  for (const Text& span : hidden) {
    if (!decoded.empty()) decoded.push_back(U' ');
    decoded += span;
    if (decoded.size() >= kDecodedLimit) break;
  }
  if (decoded.size() > kDecodedLimit) decoded.resize(kDecodedLimit);

  const bool has_injection = rules.instruction_bearing(decoded);
  if (!has_injection && decoded.size() < kMinPlainLength) return std::nullopt;
  OriginalExcerpt original = original_excerpt(text);
  Finding finding{"hidden_html_text",
                  has_injection ? kInstructionConfidence : kPlainConfidence,
                  original.span,
                  std::move(decoded),
                  std::move(original.hash),
                  "ltr",
                  {{"hidden_span_count", hidden.size()},
                   {"instruction_bearing", has_injection},
                   {"attack_vector", "visuallyHiddenText"}}};
  return HiddenHtmlText{std::move(finding), hidden.size(), has_injection};
}

}  // namespace vq::obfuscation
