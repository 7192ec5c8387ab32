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

// The code points of `value.lower()`. For an exact str they are worked out
// here (unicode.h's lower(), the host's full mappings) without a host call;
// any other value's own lower() runs, so a str subclass that overrides it
// is answered by its override. TypeError when that answer is not a str.
Text lower_text(nb::handle value);

// `not value.strip()` of the host. An exact str is read in place (is_blank,
// text_view.h); any other value, a str subclass included, is asked its own
// strip(), and that answer's truth is tested.
bool is_blank_value(nb::handle value);

}  // namespace vq
