// Text as code points, without the interpreter.
//
// The part of the text helpers that needs no host: code-point strings and
// views, UTF-8 encoding and the host's white space, all plain C++ that any
// thread may run without the interpreter lock. text.h adds the conversions
// from and to host strings.
#pragma once

#include <string>
#include <string_view>

namespace vq {

using Text = std::u32string;
using TextView = std::u32string_view;

// Encodes as UTF-8 with the host's "replace" handler: a lone surrogate
// becomes "?".
std::string encode_utf8_replace(TextView text);

// A to Z and a to z.
inline bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Unicode white space as the host's str.isspace() sees it.
bool is_space(char32_t c);

// The host's str.strip() with no argument.
TextView strip(TextView text);

// `re.sub(pattern, " ", text)` for a pattern whose matches are never empty:
// `match_end(i)` is the end of the match that starts at `i`, or `i` itself
// when none does. Scanning resumes after each match, as the host's does.
template <typename MatchEnd>
Text replace_matches_with_blank(TextView text, MatchEnd&& match_end) {
  Text out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = match_end(i);
    if (end == i) {
      out.push_back(text[i++]);
      continue;
    }
    out.push_back(U' ');
    i = end;
  }
  return out;
}

// `re.sub(r"<[^>]+>", " ", text)`: every tag becomes one blank, in time
// linear in the text however many "<" go without a ">".
Text replace_tags_with_blank(TextView text);

}  // namespace vq
