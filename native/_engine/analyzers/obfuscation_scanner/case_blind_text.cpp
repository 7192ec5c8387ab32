#include "_engine/analyzers/obfuscation_scanner/case_blind_text.h"

#include <algorithm>

namespace vq::obfuscation {

namespace {

constexpr char32_t kDotlessI = 0x131;
constexpr char32_t kLongS = 0x17F;

}  // namespace

char pattern_letter_of(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) ? static_cast<char>(ascii_lower(c)) : '\0';
  const char32_t low = simple_lower(c);
  if (low < 0x80) return is_ascii_letter(low) ? static_cast<char>(low) : '\0';
  if (low == kDotlessI) return 'i';
  if (low == kLongS) return 's';
  return '\0';
}

// Each character's letter is looked up once: the matchers probe words at
// nearly every position and compare letters many times.
CaseBlindText::CaseBlindText(TextView text) : text_(text), letters_(text.size()) {
  std::transform(text.begin(), text.end(), letters_.begin(), pattern_letter_of);
}

bool CaseBlindText::word_at(size_t i, std::string_view word) const {
  if (i > text_.size() || text_.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    const char expected = word[k];
    if (is_ascii_letter(static_cast<char32_t>(expected)) ? letters_[i + k] != expected
                                                           : text_[i + k] != static_cast<char32_t>(expected)) {
      return false;
    }
  }
  return true;
}

size_t CaseBlindText::skip_blanks(size_t i) const {
  while (i < text_.size() && is_space(text_[i])) ++i;
  return i;
}

}  // namespace vq::obfuscation
