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

// Well-formed sequences as Unicode's table of them draws them: the lead byte
// fixes the length and the range of the second byte (narrower after E0, ED,
// F0 and F4, which keeps out overlong forms, surrogates and values past
// U+10FFFF); every later byte is 80..BF. A sequence that breaks off is
// replaced as far as it went well.
Text decode_utf8_replace(std::string_view bytes) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto* units = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  Text out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = units[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    size_t length = 0;
    char32_t c = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t taken = 1;
    for (; taken < length && i + taken < n; ++taken) {
      const uint8_t next = units[i + taken];
      if (next < low || next > high) break;
      c = (c << 6) | (next & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    out.push_back(taken == length ? c : kReplacement);
    i += taken;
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
