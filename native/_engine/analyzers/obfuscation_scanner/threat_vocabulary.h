// The threat vocabulary as one prebuilt word automaton.
//
// The ROT13 and reversed-text detectors count how many words of the threat
// vocabulary (lower-case ASCII words) occur as
// substrings of a text after the host's full lower-case mapping, each word
// once. The automaton (Aho-Corasick, one state per vocabulary prefix) finds
// them all in one pass over the text, read forwards or backwards, without
// building the lowered or reversed text.
//
// The lower-case mapping is folded into the pass: the vocabulary holds only
// ASCII letters, and the only characters whose lower case holds an ASCII
// letter are the ASCII capitals, U+212A KELVIN SIGN ("k") and U+0130 (LATIN
// CAPITAL LETTER I WITH DOT ABOVE, "i" then U+0307). Every other character
// lower-cases to characters no word holds, so it only breaks a word.
//
// Cost: one table step per code point; the automaton is built once per
// process, on first use.
#pragma once

#include <span>
#include <string_view>

#include "common/text_view.h"

namespace vq::obfuscation {

// The threat vocabulary, in its fixed order.
std::span<const std::string_view> threat_vocab();

enum class ReadingOrder { kForwards, kBackwards };

// How many vocabulary words occur in the lower-cased `text` read in `order`.
size_t count_threat_vocab_hits(TextView text, ReadingOrder order = ReadingOrder::kForwards);

}  // namespace vq::obfuscation
