#include "common/text_view.h"

#include "common/utf8.h"

namespace vq {

namespace {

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
  uint8_t* at = reinterpret_cast<uint8_t*>(out.data());
  for (char32_t c : text) at += encode_utf8(c, LoneSurrogate::kQuestionMark, at);
  return out;
}

// The host's white space: the characters of Unicode category Zs or of
// bidirectional class WS, B or S. The set has not changed across the
// Unicode versions the supported hosts use; a test compares it with
// str.isspace() over every code point.
bool is_space(char32_t c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

TextView strip(TextView text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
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
