// The candidate patterns of the decoding detectors, matched in one pass of
// plain C++ each.
//
// Every finder returns exactly the spans that the host's `re` gives for the
// pattern named beside it (finditer: left to right, non-overlapping), on
// any text, lone surrogates included. None of these patterns has a choice
// that a later character could undo: each repetition is a fixed unit, or a
// greedy run whose shorter forms leave a character that the next step
// refuses. So the match at a start position is the greedy one, or the one
// the comment of its finder names, and a scan of the start positions with
// that rule finds what the host finds. "\s" and "\b" are the host's Unicode
// ones (white space as str.isspace, word characters as str.isalnum or "_").
//
// Cost: linear in the text; a start that fails rescans at most the few
// units a match would need. Pure C++: safe without the interpreter lock.
#pragma once

#include <vector>

#include "common/text_view.h"

namespace vq::obfuscation {

enum class Base64Alphabet {
  kStandard,  // (?<![A-Za-z0-9+/])([A-Za-z0-9+/]{20,}={0,2})(?![A-Za-z0-9+/=])
  kUrlSafe,   // (?<![A-Za-z0-9\-_])([A-Za-z0-9\-_]{20,}={0,2})(?![A-Za-z0-9\-_=])
};
std::vector<Span> find_base64_candidates(TextView text, Base64Alphabet alphabet);
// Whether `c` belongs to the alphabet, "=" aside.
bool in_alphabet(char32_t c, Base64Alphabet alphabet);

// The pieces the host's str.split() gives: the runs between white space, in
// order, none empty.
std::vector<TextView> split_on_blanks(TextView text);

// (?:\\x[0-9a-fA-F]{2}){4,}
std::vector<Span> find_python_hex(TextView text);
// \b(?:[0-9a-fA-F]{2}\s){4,}[0-9a-fA-F]{2}\b
std::vector<Span> find_space_hex(TextView text);
// (?:0x[0-9a-fA-F]{2},?\s*){4,}
std::vector<Span> find_c_hex(TextView text);

// [01]{8}(?:\s+[01]{8}){3,}
std::vector<Span> find_binary_groups(TextView text);
// (?:%[0-9a-fA-F]{2}){5,}
std::vector<Span> find_percent_escapes(TextView text);

// (?:\\u[0-9a-fA-F]{4}){3,}, (?:\\U[0-9a-fA-F]{8}){2,},
// (?:&#x[0-9a-fA-F]+;){3,} and (?:&#[0-9]{2,5};){3,}, in that order.
std::vector<Span> find_short_escapes(TextView text);
std::vector<Span> find_long_escapes(TextView text);
std::vector<Span> find_hex_references(TextView text);
std::vector<Span> find_decimal_references(TextView text);

// (?:(?:[.\-]{1,8})\s*){N,} with N = `min_symbols`: a stretch of "." and
// "-" with white space between them that holds at least N symbols, from its
// first symbol through the white space after its last.
std::vector<Span> find_morse_stretches(TextView text, size_t min_symbols);

}  // namespace vq::obfuscation
