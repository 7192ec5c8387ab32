// Letters as the host's case-insensitive matching compares them with ASCII.
//
// Under re.IGNORECASE a host pattern's ASCII letter also matches every code
// point whose simple lower case is that letter (U+0130 for "i", U+212A KELVIN
// SIGN for "k") and the extra equivalents the host's compiler adds (U+0131
// for "i", U+017F LONG S for "s"). fold_ascii() sends each code point to the
// lower-case ASCII character it matches as, so that a search for a folded
// ASCII word finds exactly the places where such a pattern's word can match.
#pragma once

#include <string>

#include "common/text_view.h"

namespace vq {

// Matches no ASCII character of any pattern.
inline constexpr char kNoAscii = '\x80';

// The ASCII character `c` matches as under re.IGNORECASE: lower case for
// letters, itself for other ASCII, kNoAscii for the rest.
constexpr char fold_ascii(char32_t c) {
  if (c < 0x80) return static_cast<char>(ascii_lower(c));
  if (c == U'\u0130' || c == U'\u0131') return 'i';
  if (c == U'\u017F') return 's';
  if (c == U'\u212A') return 'k';
  return kNoAscii;
}

// fold_ascii() of every code point: one byte per code point, so positions
// carry over to the text.
inline std::string folded(StoredText text) {
  return text.visit([](const auto* units, size_t length) {
    std::string out(length, kNoAscii);
    for (size_t i = 0; i < length; ++i) out[i] = fold_ascii(units[i]);
    return out;
  });
}

}  // namespace vq
