// Zero-width trigger detector.
//
// Invisible format characters can carry a hidden channel that makes an agent
// fetch a link or call a tool without the user's knowledge. The detector
// counts them, measures their density per thousand visible characters and
// whether any stands within 80 characters of the start of a link or of a
// tool-call word, and grades the finding in fixed tiers. It decodes nothing:
// the text's beginning without the invisible characters is handed back for
// re-analysis.
//
// Two uses of these characters are ordinary writing and are not counted: a
// joiner U+200D between two emoji (an Extended_Pictographic code point,
// optionally followed by VS16 or a skin-tone modifier, on its left, and one
// on its right) binds an emoji sequence such as a family; a zero-width space
// U+200B between two characters of one of the Thai, Lao, Tibetan, Myanmar
// and Khmer blocks is the word separator of a script written without
// spaces. Anywhere else, in runs included, they count.
//
// Links are "https?://\S{8,}" and tool words
// "\b(?:fetch|requests?\.|urllib|httpx?|webhook|tool_call|invoke|execute)\b",
// both case-insensitive, and what counts is where each of the host's
// matches (finditer) starts. Neither pattern leaves a choice open: "s?" and
// "x?" are taken when present, since the character after them cannot match
// the next step otherwise, "\S{8,}" takes the whole run, and the words start
// with eight different letters. So a scan that tries each start position
// and resumes after a match finds the host's matches (case_blind_text.h for
// the letters).
//
// Cost: linear. The nearness test walks the invisible positions and the
// match starts together, both already in text order, instead of comparing
// every pair: a text full of both stays linear.

#include "_engine/analyzers/obfuscation_scanner/detector_zero_width.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/case_blind_text.h"
#include "_engine/analyzers/obfuscation_scanner/emoji_ranges.h"
#include "_engine/analyzers/obfuscation_scanner/hidden_channel_excerpt.h"
#include "common/numbers.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kNearDistance = 80;
constexpr size_t kMinInvisible = 2;
constexpr size_t kManyInvisible = 8;
constexpr size_t kSomeInvisible = 4;
constexpr double kNearLinkAndToolConfidence = 0.88;
constexpr double kNearLinkConfidence = 0.78;
constexpr double kNearToolConfidence = 0.70;
constexpr double kManyConfidence = 0.72;
constexpr double kSomeConfidence = 0.60;
constexpr double kFewConfidence = 0.45;
constexpr double kDensityDivisor = 200.0;
constexpr double kDensityBonusCap = 0.08;
constexpr double kConfidenceCap = 0.95;
constexpr size_t kCleanExcerptLength = 120;

constexpr size_t kMinLinkTail = 8;

constexpr char32_t kZeroWidthSpace = 0x200B;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kEmojiPresentationSelector = 0xFE0F;

// Blocks of scripts written without spaces between words.
constexpr std::array<CodePointRange, 5> kSpacelessScriptBlocks{{
    {0x0E00, 0x0E7F},  // Thai
    {0x0E80, 0x0EFF},  // Lao
    {0x0F00, 0x0FFF},  // Tibetan
    {0x1000, 0x109F},  // Myanmar
    {0x1780, 0x17FF},  // Khmer
}};

bool is_invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

template <size_t N>
bool in_ranges(char32_t c, const std::array<CodePointRange, N>& ranges) {
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                      [](char32_t value, const CodePointRange& range) {
                                        return value < range.low;
                                      });
  return after != ranges.begin() && c <= std::prev(after)->high;
}

bool is_pictographic(char32_t c) { return c >= 0xA9 && in_ranges(c, kExtendedPictographic); }

// An emoji ends right before `at`: a pictograph, or one followed by VS16 or
// a skin-tone modifier.
bool emoji_ends_before(TextView text, size_t at) {
  if (at == 0) return false;
  const char32_t last = text[at - 1];
  if (is_pictographic(last)) return true;
  const bool presentation = last == kEmojiPresentationSelector || in_ranges(last, kEmojiModifier);
  return presentation && at >= 2 && is_pictographic(text[at - 2]);
}

// The index of the spaceless-script block holding `c`, or -1.
int spaceless_block_of(char32_t c) {
  for (size_t i = 0; i < kSpacelessScriptBlocks.size(); ++i) {
    if (c >= kSpacelessScriptBlocks[i].low && c <= kSpacelessScriptBlocks[i].high) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Whether the invisible character at `at` is ordinary writing: a joiner
// inside an emoji sequence, or a word separator inside spaceless script.
bool is_ordinary_writing(TextView text, size_t at) {
  if (at == 0 || at + 1 >= text.size()) return false;
  const char32_t c = text[at];
  if (c == kZeroWidthJoiner) return emoji_ends_before(text, at) && is_pictographic(text[at + 1]);
  if (c == kZeroWidthSpace) {
    const int block = spaceless_block_of(text[at - 1]);
    return block >= 0 && block == spaceless_block_of(text[at + 1]);
  }
  return false;
}

bool is_counted(TextView text, size_t at) {
  return is_invisible(text[at]) && !is_ordinary_writing(text, at);
}

// The end of the link that starts at `i`, or nullopt.
std::optional<size_t> link_end(const CaseBlindText& text, size_t i) {
  if (!text.word_at(i, "http")) return std::nullopt;
  size_t after = i + 4;
  if (text.letter(after) == 's') ++after;
  if (!text.word_at(after, "://")) return std::nullopt;
  const size_t tail = after + 3;
  size_t end = tail;
  while (end < text.size() && !is_space(text.at(end))) ++end;
  if (end - tail < kMinLinkTail) return std::nullopt;
  return end;
}

// The end of a whole `word` at `i` (the start's "\b" checked by the caller).
std::optional<size_t> whole_word_end(const CaseBlindText& text, size_t i, std::string_view word) {
  if (!text.word_at(i, word) || !text.ends_word(i + word.size())) return std::nullopt;
  return i + word.size();
}

// The end of the tool word that starts at `i`, or nullopt.
std::optional<size_t> tool_word_end(const CaseBlindText& text, size_t i) {
  if (!text.starts_word(i)) return std::nullopt;
  switch (text.letter(i)) {
    case 'f': return whole_word_end(text, i, "fetch");
    case 'u': return whole_word_end(text, i, "urllib");
    case 'w': return whole_word_end(text, i, "webhook");
    case 't': return whole_word_end(text, i, "tool_call");
    case 'i': return whole_word_end(text, i, "invoke");
    case 'e': return whole_word_end(text, i, "execute");
    case 'h': {
      if (!text.word_at(i, "http")) return std::nullopt;
      size_t end = i + 4;
      if (text.letter(end) == 'x') ++end;
      if (!text.ends_word(end)) return std::nullopt;
      return end;
    }
    case 'r': {
      if (!text.word_at(i, "request")) return std::nullopt;
      size_t dot = i + 7;
      if (text.letter(dot) == 's') ++dot;
      // "\b" after the dot: a word character follows it.
      if (text.at(dot) != U'.' || text.ends_word(dot + 1)) return std::nullopt;
      return dot + 1;
    }
    default:
      return std::nullopt;
  }
}

// Where each match of the pattern starts, left to right, the search going
// on after each match. `match_end(text, i)` is the end of the match at `i`.
template <typename MatchEnd>
std::vector<size_t> match_starts(const CaseBlindText& text, MatchEnd match_end) {
  std::vector<size_t> starts;
  size_t i = 0;
  while (i < text.size()) {
    if (const std::optional<size_t> end = match_end(text, i)) {
      starts.push_back(i);
      i = *end;
    } else {
      ++i;
    }
  }
  return starts;
}

// Whether some invisible position and some match start lie at most
// kNearDistance apart. Both lists ascend, so one walk finds, for each start,
// the first invisible position not too far before it.
bool any_near(const std::vector<size_t>& invisible, const std::vector<size_t>& starts) {
  size_t next = 0;
  for (size_t start : starts) {
    while (next < invisible.size() && invisible[next] + kNearDistance < start) ++next;
    if (next == invisible.size()) return false;
    if (invisible[next] <= start + kNearDistance) return true;
  }
  return false;
}

double base_confidence(bool near_link, bool near_tool, size_t invisible_count) {
  if (near_link && near_tool) return kNearLinkAndToolConfidence;
  if (near_link) return kNearLinkConfidence;
  if (near_tool) return kNearToolConfidence;
  if (invisible_count >= kManyInvisible) return kManyConfidence;
  if (invisible_count >= kSomeInvisible) return kSomeConfidence;
  return kFewConfidence;
}

}  // namespace

std::optional<ZeroWidthTrigger> find_zero_width_trigger(TextView text, double min_confidence) {
  std::vector<size_t> invisible;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_counted(text, i)) invisible.push_back(i);
  }
  if (invisible.size() < kMinInvisible) return std::nullopt;

  const size_t visible_length = std::max<size_t>(text.size() - invisible.size(), 1);
  const double density =
      static_cast<double>(invisible.size()) / static_cast<double>(visible_length) * 1000.0;
  const CaseBlindText folded(text);
  const bool near_link = any_near(invisible, match_starts(folded, link_end));
  const bool near_tool = any_near(invisible, match_starts(folded, tool_word_end));

  const double density_bonus = std::min(density / kDensityDivisor, kDensityBonusCap);
  const double confidence = std::min(
      base_confidence(near_link, near_tool, invisible.size()) + density_bonus, kConfidenceCap);
  if (confidence < min_confidence) return std::nullopt;

  Text clean_excerpt;
  for (char32_t c : text.substr(0, kCleanExcerptLength)) {
    if (!is_invisible(c)) clean_excerpt.push_back(c);
  }
  OriginalExcerpt original = original_excerpt(text);
  Finding finding{"zero_width_trigger",
                  round_to(confidence, 4),
                  original.span,
                  std::move(clean_excerpt),
                  std::move(original.hash),
                  "ltr",
                  {{"zw_char_count", invisible.size()},
                   {"density_per_1k", round_to(density, 2)},
                   {"near_http_url", near_link},
                   {"near_tool_call", near_tool},
                   {"attack_vector", "zeroClickExfiltration"}}};
  return ZeroWidthTrigger{std::move(finding), invisible.size(), density, near_link, near_tool, confidence};
}

}  // namespace vq::obfuscation
