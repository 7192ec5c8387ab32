// Sets of ASCII characters, tested without a chain of comparisons.
//
// The candidate scans test a class (the Base64 alphabet, hex digits, word
// characters) at every character of long runs. Written as range
// comparisons, a text that mixes upper case, lower case and digits at random
// mispredicts a branch at nearly every character; one bit test does not.
#pragma once

#include <cstdint>
#include <string_view>

namespace vq::obfuscation {

class AsciiSet {
 public:
  // The ASCII characters of `members` and of `more`.
  consteval explicit AsciiSet(std::string_view members, std::string_view more = {}) {
    for (std::string_view part : {members, more}) {
      for (char c : part) bits_[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }

  constexpr bool contains(char32_t c) const {
    return c < 128 && ((bits_[c >> 6] >> (c & 63)) & 1) != 0;
  }

 private:
  uint64_t bits_[2] = {0, 0};
};

inline constexpr std::string_view kAsciiLettersAndDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace vq::obfuscation
