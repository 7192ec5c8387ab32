// Host text as code points.
//
// Host strings are sequences of code points and may hold lone surrogates;
// they are read straight from the object's 1-, 2- or 4-byte storage and never
// pass through UTF-8, so every length, cut and position is in code points.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace vq {

namespace nb = nanobind;

using Text = std::u32string;
using TextView = std::u32string_view;

// Copies the code points of a host `str`; raises TypeError for anything else.
Text to_text(nb::handle str);

// Builds a host `str` from code points (lone surrogates allowed).
nb::str from_text(TextView text);
nb::str from_ascii(std::string_view ascii);

// The host's `str[start:end]` for a host `str` (TypeError for anything
// else): an end past the length stops at the length, a start past it gives
// "". Copies only the cut, so taking a short prefix of a long text is cheap.
nb::str substring(nb::handle str, size_t start, size_t end);

// Encodes as UTF-8 with the host's "replace" handler: a lone surrogate
// becomes "?". Pure C++; safe without the interpreter lock.
std::string encode_utf8_replace(TextView text);

// Decodes UTF-8 with the host's decoder and "replace" handler (each maximal
// ill-formed subpart becomes one U+FFFD). Needs the interpreter lock.
Text decode_utf8_replace(std::string_view bytes);

// Unicode white space as the host's str.isspace() sees it.
bool is_space(char32_t c);

// The host's str.strip() with no argument.
TextView strip(TextView text);

}  // namespace vq
