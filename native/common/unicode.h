// Unicode character properties and case mappings, as the host answers them.
//
// Every answer comes from one table that the build generates from the
// interpreter it builds for (make_unicode_tables.py, which says where each
// property comes from), so the finders ask no interpreter and need no
// interpreter lock, yet agree with the host for every code point: the
// helper tests compare each property with the host's answer over the whole
// code space. Code points past U+10FFFF have no property and map to
// themselves.
//
// Cost: ASCII is read from a 128-entry array in the caller's loop; any other
// code point costs one call and three dependent table reads (about 40 KB of
// tables, shared by every caller in a module).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

// One past the last code point, U+10FFFF.
inline constexpr char32_t kCodeSpaceEnd = 0x110000;

namespace unicode_tables {

enum Flag : uint16_t {
  kSpace = 1 << 0,
  kAlpha = 1 << 1,
  kAlnum = 1 << 2,
  kDecimal = 1 << 3,
  kDigit = 1 << 4,
  kLower = 1 << 5,
  kUpper = 1 << 6,
  kMark = 1 << 7,
  kCased = 1 << 8,
  kCaseIgnorable = 1 << 9,
};

struct Record {
  uint16_t flags;
  int32_t lower;       // simple lower-case mapping, as an offset from the code point
  int32_t upper;       // simple upper-case mapping, likewise
  uint16_t expansion;  // 0, or where kExpansions holds the full lower case: a length, then the code points
};

const Record& record_of(char32_t c);
extern const uint16_t kAsciiFlags[128];
extern const char32_t kExpansions[];
extern const char kUnicodeVersion[];

inline bool has(char32_t c, Flag flag) {
  const uint16_t flags = c < 0x80 ? kAsciiFlags[c] : record_of(c).flags;
  return (flags & flag) != 0;
}

}  // namespace unicode_tables

// str.isspace() of one character: the host's `\s`, and what str.strip() and
// str.split() remove.
inline bool is_space(char32_t c) { return unicode_tables::has(c, unicode_tables::kSpace); }
// str.isalpha(): general categories L*.
inline bool is_alpha(char32_t c) { return unicode_tables::has(c, unicode_tables::kAlpha); }
// str.isalnum(): alpha, decimal, digit or numeric.
inline bool is_alnum(char32_t c) { return unicode_tables::has(c, unicode_tables::kAlnum); }
// The host's `\w` in a str pattern: str.isalnum() or "_".
inline bool is_word(char32_t c) { return c == U'_' || is_alnum(c); }
// str.isdecimal(): the host's `\d` in a str pattern.
inline bool is_decimal(char32_t c) { return unicode_tables::has(c, unicode_tables::kDecimal); }
// str.isdigit(): decimal, and digits such as superscripts.
inline bool is_digit(char32_t c) { return unicode_tables::has(c, unicode_tables::kDigit); }
// str.islower() and str.isupper() of one character.
inline bool is_lower(char32_t c) { return unicode_tables::has(c, unicode_tables::kLower); }
inline bool is_upper(char32_t c) { return unicode_tables::has(c, unicode_tables::kUpper); }
// unicodedata.category(c) starts with "M": a combining mark.
inline bool is_mark(char32_t c) { return unicode_tables::has(c, unicode_tables::kMark); }
// Unicode's Cased and Case_Ignorable, as str.lower() reads them for a
// capital sigma.
inline bool is_cased(char32_t c) { return unicode_tables::has(c, unicode_tables::kCased); }
inline bool is_case_ignorable(char32_t c) { return unicode_tables::has(c, unicode_tables::kCaseIgnorable); }

// The host's one-character case mappings (Py_UNICODE_TOLOWER and
// Py_UNICODE_TOUPPER): the first code point of str.lower() / str.upper() of
// `c` alone. The host's ignore-case matching compares simple_lower forms.
char32_t simple_lower(char32_t c);
char32_t simple_upper(char32_t c);

// str.lower(): the full mappings (U+0130 becomes two code points) and the
// final sigma rule (a capital sigma that ends a word becomes U+03C2).
std::u32string lower(std::u32string_view text);

// The Unicode version of the generated tables (unicodedata.unidata_version).
const char* unicode_version();

}  // namespace vq
