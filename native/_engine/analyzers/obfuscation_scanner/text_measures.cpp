/*
 * Measures a text in one pass by counting code points and dividing: readable ASCII over the whole
 * length, or right-to-left letters over all letters and marks. The script test asks the block
 * look-up only about characters beyond ASCII, then turns the share into a label.
 */
#include "_engine/analyzers/obfuscation_scanner/text_measures.h"

#include <algorithm>

namespace vq::obfuscation {

namespace {

// General categories L* and M*, as the host's unicodedata gives them.
bool is_letter_or_mark(char32_t c) {
  // ASCII holds no marks, so the letter test alone settles it.
  if (c < 0x80) return is_ascii_letter(c);
  return is_alpha(c) || is_mark(c);
}

}  // namespace

double readable_ascii_ratio(TextView text) {
  if (text.empty()) return 0.0;
  size_t readable = 0;
  for (char32_t c : text) {
    if (c == U'\t' || c == U'\n' || c == U'\r' || (c >= 32 && c <= 126)) ++readable;
  }
  return static_cast<double>(readable) / static_cast<double>(text.size());
}

// The bounds are widened to signed, so a negative number matches no block.
bool is_rtl_char(long long cp) {
  for (const auto& [low, high] : kRtlBlocks) {
    if (cp >= static_cast<long long>(low) && cp <= static_cast<long long>(high)) return true;
  }
  return false;
}

static_assert(std::ranges::all_of(kRtlBlocks,
                                  [](const auto& block) { return block.first >= 0x80; }),
              "the ASCII shortcut below assumes no right-to-left block holds ASCII");

const char* classify_script_direction(TextView text) {
  size_t rtl = 0;
  size_t ltr = 0;
  for (char32_t c : text) {
    // ASCII, most of nearly every text, lies below every right-to-left block.
    if (c < 0x80) {
      if (is_letter_or_mark(c)) ++ltr;
      continue;
    }
    if (!is_letter_or_mark(c)) continue;
    if (is_rtl_char(static_cast<long long>(c))) {
      ++rtl;
    } else {
      ++ltr;
    }
  }
  const size_t total = rtl + ltr;
  if (total == 0) return "ltr";
  // Four Hebrew letters and one Latin give 0.8, hence "rtl"; one Hebrew and three Latin give 0.25,
  // hence "mixed".
  const double ratio = static_cast<double>(rtl) / static_cast<double>(total);
  if (ratio >= 0.8) return "rtl";
  if (ratio >= 0.2) return "mixed";
  return "ltr";
}


}  // namespace vq::obfuscation
