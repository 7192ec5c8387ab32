/*
 * Searches code-point text for ASCII patterns by comparing each code point with a pattern byte, so
 * nothing is decoded; an empty pattern list gives false.
 */
#include "_engine/providers/cloud_chat_shield/azure_marks.h"

#include <algorithm>

namespace vq::cloud_chat_shield {

bool holds_any(TextView text, std::span<const std::string_view> patterns) {
  // The cast comes first because a plain char may be signed and a byte above 0x7F would widen to a
  // huge value.
  auto same = [](char32_t c, char ascii) { return c == static_cast<unsigned char>(ascii); };
  return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view pattern) {
    return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(), same) != text.end();
  });
}

}  // namespace vq::cloud_chat_shield
