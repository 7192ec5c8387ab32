// The ROT13 detector: text whose rotation reads as English and names threat words.
#pragma once

#include <span>
#include <string_view>

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

nb::object detect_rot13(const ObfuscationScanner& scanner, const ScanInput& input);

// The threat vocabulary: lower-case ASCII words, also read by the
// reversed-text detector (counted by threat_vocabulary.h).
std::span<const std::string_view> threat_vocab();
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
