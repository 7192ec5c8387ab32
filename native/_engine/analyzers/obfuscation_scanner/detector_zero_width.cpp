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
// Cost: linear. The nearness test walks the invisible positions and the
// match starts together, both already in text order, instead of comparing
// every pair: a text full of both stays linear.

#include "_engine/analyzers/obfuscation_scanner/detector_zero_width.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/emoji_ranges.h"
#include "_engine/analyzers/obfuscation_scanner/hidden_channel_excerpt.h"
#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "common/host_cache.h"
#include "common/numbers.h"
#include "common/regex.h"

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

HostOnce<Regex> link_cache;
HostOnce<Regex> tool_word_cache;

const Regex& link() {
  return link_cache.get([] { return Regex(R"(https?://\S{8,})", kIgnoreCase); });
}

const Regex& tool_word() {
  return tool_word_cache.get([] {
    return Regex(R"(\b(?:fetch|requests?\.|urllib|httpx?|webhook|tool_call|invoke|execute)\b)",
                 kIgnoreCase);
  });
}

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

std::vector<size_t> match_starts(const Regex& pattern, nb::handle text) {
  std::vector<size_t> starts;
  for (const Span& span : pattern.find_spans(text)) starts.push_back(static_cast<size_t>(span.start));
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

nb::object detect_zero_width_trigger(const ObfuscationScanner& scanner, const ScanInput& input) {
  const std::vector<size_t> invisible = unlocked_if_long(input.text.size(), [&] {
    std::vector<size_t> positions;
    for (size_t i = 0; i < input.text.size(); ++i) {
      if (is_counted(input.text, i)) positions.push_back(i);
    }
    return positions;
  });
  if (invisible.size() < kMinInvisible) return nb::none();

  const size_t visible_length = std::max<size_t>(input.text.size() - invisible.size(), 1);
  const double density =
      static_cast<double>(invisible.size()) / static_cast<double>(visible_length) * 1000.0;
  const bool near_link = any_near(invisible, match_starts(link(), input.str));
  const bool near_tool = any_near(invisible, match_starts(tool_word(), input.str));

  const double density_bonus = std::min(density / kDensityDivisor, kDensityBonusCap);
  const double confidence = std::min(
      base_confidence(near_link, near_tool, invisible.size()) + density_bonus, kConfidenceCap);
  if (confidence < scanner.min_confidence) return nb::none();

  Text clean_excerpt;
  for (char32_t c : input.text.substr(0, kCleanExcerptLength)) {
    if (!is_invisible(c)) clean_excerpt.push_back(c);
  }
  nb::str clean = from_text(clean_excerpt);
  scanner_logger().warning(
      "zero_width_trigger: %d ZW chars, density=%.1f/1k, near_url=%s, "
      "near_tool=%s, confidence=%.2f | excerpt=%r",
      invisible.size(), density, near_link, near_tool, confidence, clean);

  nb::dict metadata;
  metadata["zw_char_count"] = invisible.size();
  metadata["density_per_1k"] = round_to(density, 2);
  metadata["near_http_url"] = near_link;
  metadata["near_tool_call"] = near_tool;
  metadata["attack_vector"] = "zeroClickExfiltration";
  const OriginalExcerpt original = original_excerpt(input);
  return make_match("zero_width_trigger", round_to(confidence, 4), original.text, clean,
                    original.hash, "ltr", metadata);
}

}  // namespace vq::obfuscation
