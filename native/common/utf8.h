// One code point as UTF-8, the way the host's encoder writes it.
//
// Pure C++, inline: the fingerprints encode text on its way into SHA-256
// one code point at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vq {

// What a lone surrogate (U+D800 to U+DFFF) becomes.
enum class LoneSurrogate {
  kQuestionMark,  // one "?", as the host's "replace" error handler writes it
  kOwnBytes,      // its own three bytes, as the host's "surrogatepass" handler writes them
};

inline bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Writes the UTF-8 of `c` at `out`, which has room for four bytes, and
// returns its length, 1 to 4. Every code point but a lone surrogate encodes
// as strict UTF-8 does.
inline size_t encode_utf8(char32_t c, LoneSurrogate lone_surrogate, uint8_t* out) {
  if (c < 0x80) {
    out[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (is_surrogate(c) && lone_surrogate == LoneSurrogate::kQuestionMark) {
    out[0] = '?';
    return 1;
  }
  if (c < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace vq
