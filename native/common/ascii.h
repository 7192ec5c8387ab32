// ASCII character tests, for the syntaxes that are ASCII by definition:
// hexadecimal escapes, URL schemes and hosts, Base64, the letters of a
// pattern's `[A-Za-z]`. Unicode properties (the host's `\w`, `\d`, `\s`,
// str.isalpha()) are in unicode.h. Every test takes any code point and
// answers false (or leaves it unchanged) outside ASCII.
#pragma once

#include <cstdint>
#include <string_view>

namespace vq {

// 0 to 9.
constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// a to z.
constexpr bool is_ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
// A to Z.
constexpr bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
// A to Z and a to z.
constexpr bool is_ascii_letter(char32_t c) { return is_ascii_lower(c) || is_ascii_upper(c); }
// The ASCII part of the host's `\w`: letters, digits and "_".
constexpr bool is_ascii_word(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == U'_'; }

// The value of a hexadecimal digit of either case; -1 for any other code point.
constexpr int hex_digit_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}
constexpr bool is_ascii_hex_digit(char32_t c) { return hex_digit_value(c) >= 0; }

// A to Z become a to z; every other code point stays as it is.
constexpr char32_t ascii_lower(char32_t c) { return is_ascii_upper(c) ? c + (U'a' - U'A') : c; }

// A set of ASCII characters tested with one bit read. Scans that test a
// class (the Base64 alphabet, hex digits) at every character of a long run
// mispredict a chain of range comparisons at nearly every character when
// the text mixes cases and digits at random; a bit test has no branch.
class AsciiSet {
 public:
  // The ASCII characters of `members` and of `more`.
  consteval explicit AsciiSet(std::string_view members, std::string_view more = {}) {
    for (std::string_view part : {members, more}) {
      for (char c : part) bits_[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }

  constexpr bool contains(char32_t c) const { return c < 128 && ((bits_[c >> 6] >> (c & 63)) & 1) != 0; }

 private:
  uint64_t bits_[2] = {0, 0};
};

inline constexpr std::string_view kAsciiLettersAndDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace vq
