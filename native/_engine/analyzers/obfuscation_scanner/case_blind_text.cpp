#include "_engine/analyzers/obfuscation_scanner/case_blind_text.h"

#include "common/case_fold.h"

namespace vq::obfuscation {

// Each character is folded once: the matchers probe words at nearly every
// position and compare letters many times.
CaseBlindText::CaseBlindText(TextView text) : text_(text), folded_(folded(text)) {}

// A folded character equals an ASCII letter only where the text's
// character matches it case-insensitively, and equals any other ASCII
// character only where the text holds that character itself.
bool CaseBlindText::word_at(size_t i, std::string_view word) const {
  return i <= folded_.size() && std::string_view(folded_).substr(i).starts_with(word);
}

size_t CaseBlindText::skip_blanks(size_t i) const {
  while (i < text_.size() && is_space(text_[i])) ++i;
  return i;
}

}  // namespace vq::obfuscation
