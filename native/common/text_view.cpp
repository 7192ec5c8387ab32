#include "common/text_view.h"

namespace vq {

namespace {

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The bytes `c` takes; a lone surrogate becomes one "?".
size_t encoded_length(char32_t c) {
  if (c < 0x80 || is_surrogate(c)) return 1;
  return c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

// Sized first, then filled: appending byte by byte tests the capacity at
// every byte, which costs more than the encoding itself.
std::string encode_utf8_replace(TextView text) {
  size_t size = 0;
  for (char32_t c : text) size += encoded_length(c);
  std::string out(size, '\0');
  char* at = out.data();
  for (char32_t c : text) {
    if (c < 0x80) {
      *at++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *at++ = static_cast<char>(0xC0 | (c >> 6));
      *at++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (is_surrogate(c)) {
      *at++ = '?';
    } else if (c < 0x10000) {
      *at++ = static_cast<char>(0xE0 | (c >> 12));
      *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *at++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *at++ = static_cast<char>(0xF0 | (c >> 18));
      *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *at++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TextView strip(TextView text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool is_blank(StoredText text) {
  return text.visit([](const auto* units, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      if (!is_space(units[i])) return false;
    }
    return true;
  });
}

// A tag runs from "<" to the first ">" after it, which must not be the very
// next character. The position of that ">" is kept: every "<" before it
// shares it, and once there is none, no later "<" can start a tag.
Text replace_tags_with_blank(TextView text) {
  size_t next_close = 0;  // first ">" after the last "<" it was looked up for
  return replace_matches_with_blank(text, [&](size_t i) {
    if (text[i] != U'<') return i;
    if (next_close <= i) next_close = text.find(U'>', i + 1);
    if (next_close == TextView::npos || next_close == i + 1) return i;
    return next_close + 1;
  });
}

}  // namespace vq
