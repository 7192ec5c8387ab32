#include "common/text_view.h"

#include <array>

#include "common/utf8.h"

namespace vq {

namespace {

// The bytes `c` takes.
size_t encoded_length(char32_t c, LoneSurrogate lone_surrogate) {
  if (c < 0x80 || (is_surrogate(c) && lone_surrogate == LoneSurrogate::kQuestionMark)) return 1;
  return c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

// Sized first, then filled: appending byte by byte tests the capacity at
// every byte, which costs more than the encoding itself.
std::string encode_utf8(StoredText text, LoneSurrogate lone_surrogate) {
  return text.visit([&](const auto* units, size_t length) {
    size_t size = 0;
    for (size_t i = 0; i < length; ++i) size += encoded_length(units[i], lone_surrogate);
    std::string out(size, '\0');
    uint8_t* at = reinterpret_cast<uint8_t*>(out.data());
    for (size_t i = 0; i < length; ++i) at += encode_utf8(units[i], lone_surrogate, at);
    return out;
  });
}

namespace {

// How a lead byte starts a well-formed sequence, as Unicode's table of them
// draws them: its length (0 for a byte that starts none) and the range of
// the second byte, narrower after E0, ED, F0 and F4, which keeps out
// overlong forms, surrogates and values past U+10FFFF. Every later byte is
// 80..BF.
struct LeadByte {
  uint8_t length;
  uint8_t low;
  uint8_t high;
};

constexpr std::array<LeadByte, 256> kLeadBytes = [] {
  std::array<LeadByte, 256> leads{};
  for (int byte = 0xC2; byte <= 0xDF; ++byte) leads[byte] = {2, 0x80, 0xBF};
  for (int byte = 0xE0; byte <= 0xEF; ++byte) leads[byte] = {3, 0x80, 0xBF};
  for (int byte = 0xF0; byte <= 0xF4; ++byte) leads[byte] = {4, 0x80, 0xBF};
  leads[0xE0].low = 0xA0;
  leads[0xED].high = 0x9F;
  leads[0xF0].low = 0x90;
  leads[0xF4].high = 0x8F;
  return leads;
}();

}  // namespace

// A sequence that breaks off is replaced as far as it went well. The output
// is written into a buffer as long as the input, which it never outgrows.
Text decode_utf8_replace(std::string_view bytes) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto* units = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  Text out(n, U'\0');
  size_t written = 0;
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = units[i];
    if (lead < 0x80) {
      out[written++] = lead;
      ++i;
      continue;
    }
    const LeadByte& shape = kLeadBytes[lead];
    if (shape.length == 0) {
      out[written++] = kReplacement;
      ++i;
      continue;
    }
    char32_t c = lead & (0x7F >> shape.length);
    uint8_t low = shape.low;
    uint8_t high = shape.high;
    size_t taken = 1;
    for (; taken < shape.length && i + taken < n; ++taken) {
      const uint8_t next = units[i + taken];
      if (next < low || next > high) break;
      c = (c << 6) | (next & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    out[written++] = taken == shape.length ? c : kReplacement;
    i += taken;
  }
  out.resize(written);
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

Text collapse_whitespace(TextView text) {
  return replace_matches_with_blank(text, [&](size_t i) {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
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
