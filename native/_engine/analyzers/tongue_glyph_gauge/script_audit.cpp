/*
 * Runs one scan loop over the text at its stored width, returning at the first invisible or
 * private-use character and otherwise judging the two letter counts at the end.
 */
#include "_engine/analyzers/tongue_glyph_gauge/script_audit.h"

#include <algorithm>

namespace vq::tongue_glyph {

namespace {

bool is_zero_width(char32_t c) {
  // The set is spread over U+00AD..U+FEFF; most text never reaches it.
  if (c < 0x00AD) return false;
  return std::find(kZeroWidthChars.begin(), kZeroWidthChars.end(), c) != kZeroWidthChars.end();
}

bool is_private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFF);
}

bool is_cyrillic(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }

template <typename Unit>
bool audit(const Unit* units, size_t length) {
  size_t cyrillic = 0;
  size_t latin = 0;
  for (size_t i = 0; i < length; ++i) {
    const char32_t c = units[i];
    if (is_zero_width(c) || is_private_use(c)) return true;
    cyrillic += is_cyrillic(c);
    latin += is_ascii_letter(c);
  }
  if (length >= kMixedScriptLimit || cyrillic == 0 || latin == 0) return false;
  // Both counts are at least 1 here, so the divisor is never zero. With 4 Cyrillic and 16 Latin
  // letters the share is 0.2 and the text is flagged; with 3 and 17 it is 0.15 and is not.
  const double minority = static_cast<double>(std::min(cyrillic, latin)) /
                          static_cast<double>(cyrillic + latin);
  return minority > kMinorityShare;
}

}  // namespace

bool has_adversarial_unicode(StoredText text) {
  return text.visit([](const auto* units, size_t length) { return audit(units, length); });
}

}  // namespace vq::tongue_glyph
