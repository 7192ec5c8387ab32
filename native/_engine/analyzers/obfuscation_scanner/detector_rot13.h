// The ROT13 detector: text whose rotation reads as English and names threat words.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "_engine/analyzers/obfuscation_scanner/finding.h"

namespace vq::obfuscation {

// Counts of the ASCII letters, case folded; index 0 is "a".
using LetterCounts = std::array<size_t, 26>;
LetterCounts ascii_letter_counts(TextView text);

// Whether a text has enough letters to judge: its ASCII letters alone
// (`counts`) are enough, or else the alphabetic code points of its lower
// case (str.lower(), which the caller makes only when the counts fall short).
bool enough_ascii_letters(const LetterCounts& counts);
bool enough_letters(TextView lowered);

// The judgement of a text with enough letters, whose ASCII letters `counts`
// holds.
std::optional<Finding> find_rot13(TextView text, const LetterCounts& counts, double min_confidence);

struct LetterFrequency {
  char letter;  // lower-case ASCII
  double share;
};
// The expected share of each letter in English text, most frequent first.
std::span<const LetterFrequency> english_letter_frequencies();
// Distance of the text's ASCII letter shares from English letter
// frequencies; +inf when it has no ASCII letter.
double chi_squared_english(TextView text);

}  // namespace vq::obfuscation
