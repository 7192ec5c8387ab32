// Host text as code points.
//
// Host strings are sequences of code points and may hold lone surrogates;
// they are read straight from the object's 1-, 2- or 4-byte storage and never
// pass through UTF-8, so every length, cut and position is in code points.
// The code-point helpers that need no host are in text_view.h.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "common/text_view.h"

namespace vq {

namespace nb = nanobind;

// Copies the code points of a host `str`; raises TypeError for anything else.
Text to_text(nb::handle str);

// The code points of a host `str` in its own storage, not copied; raises
// TypeError for anything else. The view lives as long as the caller's
// reference to the str, and may be read without the interpreter lock.
StoredText stored_text(nb::handle str);

// Builds a host `str` from code points (lone surrogates allowed).
nb::str from_text(TextView text);
nb::str from_ascii(std::string_view ascii);

// The host's `str[start:end]` for a host `str` (TypeError for anything
// else): an end past the length stops at the length, a start past it gives
// "". Copies only the cut, so taking a short prefix of a long text is cheap.
nb::str substring(nb::handle str, size_t start, size_t end);

// Decodes UTF-8 with the host's decoder and "replace" handler (each maximal
// ill-formed subpart becomes one U+FFFD). Needs the interpreter lock.
Text decode_utf8_replace(std::string_view bytes);

}  // namespace vq
