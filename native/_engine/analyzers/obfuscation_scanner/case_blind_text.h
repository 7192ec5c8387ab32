// Text as a case-insensitive host pattern reads it, for the native matchers
// of the module's own patterns (hidden_markup.h, the zero-width detector's
// link and tool words, the hidden-HTML instruction hint).
//
// With IGNORECASE the host matches a pattern's ASCII letter against every
// character that folds to it (common/case_fold.h), so the Kelvin sign is a
// "k" and the dotted capital I an "i"; a character folds to one ASCII
// character at most. Pattern characters other than letters match only
// themselves, and "\s", "\w" and "\b" do not depend on case. Tests compare
// each matcher with the host's `re` on generated text.
//
// Cost: one fold per character, once, when the view is made.
#pragma once

#include <string>
#include <string_view>

#include "common/text_view.h"

namespace vq::obfuscation {

class CaseBlindText {
 public:
  explicit CaseBlindText(TextView text);

  TextView text() const { return text_; }
  size_t size() const { return text_.size(); }
  // The character at `i`; '\0' past the end.
  char32_t at(size_t i) const { return i < text_.size() ? text_[i] : U'\0'; }
  // The character at `i` as a case-insensitive pattern's ASCII matches it
  // (fold_ascii): a letter in lower case; '\0' past the end.
  char letter(size_t i) const { return i < folded_.size() ? folded_[i] : '\0'; }
  // Whether `word` (ASCII, lower case) stands at `i`: its letters
  // case-insensitively, everything else exactly.
  bool word_at(size_t i, std::string_view word) const;
  // The first position from `i` on that is not white space ("\s").
  size_t skip_blanks(size_t i) const;
  // "\b" at `i` before a word character, and after one.
  bool starts_word(size_t i) const { return i == 0 || !is_word(text_[i - 1]); }
  bool ends_word(size_t i) const { return i >= text_.size() || !is_word(text_[i]); }

 private:
  TextView text_;
  std::string folded_;  // fold_ascii of each character
};

}  // namespace vq::obfuscation
