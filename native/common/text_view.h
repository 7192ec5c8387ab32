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

// Unicode white space as the host's str.isspace() sees it.
bool is_space(char32_t c);

// The host's str.strip() with no argument.
TextView strip(TextView text);

// `re.sub(r"<[^>]+>", " ", text)`: every tag becomes one blank, in time
// linear in the text however many "<" go without a ">".
Text replace_tags_with_blank(TextView text);

}  // namespace vq
