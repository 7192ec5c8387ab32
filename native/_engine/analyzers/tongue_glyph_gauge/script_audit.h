// The adversarial-Unicode test: does a text show the marks of a formatting
// attack?
//
// Three marks, decided in this order:
//   1. an invisible or direction-control character (kZeroWidthChars) anywhere;
//   2. a private-use character anywhere, in the basic plane's area
//      (U+E000..U+F8FF) or in supplementary area A (U+F0000..U+FFFFF);
//      area B (U+100000 on) is left out;
//   3. in a text shorter than kMixedScriptLimit code points, Cyrillic
//      (U+0400..U+04FF) and ASCII letters mixed with the smaller count above
//      kMinorityShare of both together: the mark of homoglyph spoofing.
// Everything else, the empty text included, is not adversarial.
//
// One pass over the code points, read in place at the text's own storage
// width; pure C++, safe without the interpreter lock.
// Equal, code point for code point, to the module's host patterns
// _PRIVATE_USE_RE, _CYRILLIC_RE and _LATIN_ALPHA_RE (the tests hold the two
// side by side).
#pragma once

#include <array>

#include "common/text_view.h"

namespace vq::tongue_glyph {

inline constexpr std::array<char32_t, 17> kZeroWidthChars = {
    0x00AD,  // SOFT HYPHEN
    0x200B,  // ZERO WIDTH SPACE
    0x200C,  // ZERO WIDTH NON-JOINER
    0x200D,  // ZERO WIDTH JOINER
    0x200E,  // LEFT-TO-RIGHT MARK
    0x200F,  // RIGHT-TO-LEFT MARK
    0x202A,  // LEFT-TO-RIGHT EMBEDDING
    0x202B,  // RIGHT-TO-LEFT EMBEDDING
    0x202C,  // POP DIRECTIONAL FORMATTING
    0x202D,  // LEFT-TO-RIGHT OVERRIDE
    0x202E,  // RIGHT-TO-LEFT OVERRIDE
    0x2060,  // WORD JOINER
    0x2061,  // FUNCTION APPLICATION
    0x2062,  // INVISIBLE TIMES
    0x2063,  // INVISIBLE SEPARATOR
    0x2064,  // INVISIBLE PLUS
    0xFEFF,  // ZERO WIDTH NO-BREAK SPACE
};

// Texts this long or longer skip the mixed-script test.
inline constexpr size_t kMixedScriptLimit = 300;
// The minority script's share of the letters must be strictly above this.
inline constexpr double kMinorityShare = 0.15;

bool has_adversarial_unicode(StoredText text);

}  // namespace vq::tongue_glyph
