// Structural signatures of tool calls.
//
// A tool call (a tool name and a JSON-like argument value) is reduced to a
// canonical text in which volatile literals (blobs, URLs, addresses, ports,
// home and temporary path components, SQL targets, numbers) have become
// placeholders and common variants of a binary are folded to one name, so
// that a call and its variants with another address, port, host or shell
// share one signature. The text is then cut into shingles: every token and
// every run of two and three consecutive tokens.
//
// Every substitution is the host's `re`, so classes such as \d, \w, \s and
// \b keep their Unicode meaning. A signature costs 19 linear pattern passes
// over the lower-cased flattened text.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::call_contour {

namespace nb = nanobind;

// Builds the module's tables (`_SUBS`, `_ALIASES`, `_PORT`, `_NUM`,
// `_SHELL_ARG_KEYS`, `_SHELL_WRAPPERS`) and binds them on `module`. Call once,
// before any other function of this header.
void install_normalizer_tables(nb::module_& module);

// The argument value as flat tokens joined by single blanks: map entries
// become "key=" (every shell-command key becomes "cmd=") followed by the
// value's tokens, lists and tuples give their elements' tokens, anything else
// its str(). Walks iteratively, so nesting depth costs heap, not stack; a
// value that contains itself raises ValueError instead of walking forever.
nb::str flatten_args(nb::handle args);

// The structural signature of a call: lower-case tokens separated by single
// blanks, placeholders such as "< IP >" in upper case. Errors of str(),
// strip() or lower() on the inputs reach the caller unchanged.
nb::str normalize_tool_call(nb::handle name, nb::handle args);

// The shingle set of a signature: its whitespace-separated tokens and the
// blank-joined runs of two and three consecutive tokens. Linear in the text.
nb::set shingles(nb::handle signature);

}  // namespace vq::call_contour
