// The text forms the community engine compares, each equal to what the host
// computes with its own str methods and `re` for the same purpose.
//
// Lower-casing is left to the host's str.lower() (the full Unicode mapping,
// special casings and the final sigma included); everything after it works
// on code points in plain C++ and costs one pass over the text.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/text.h"

namespace vq::standalone {

namespace nb = nanobind;

// The host's `text.lower()`; a value without `lower` raises AttributeError.
nb::object host_lower(nb::handle text);

// A word character of the host's `re` on str patterns (`\w`): the
// underscore and every character that str.isalnum() accepts.
bool is_word_char(char32_t c);

// The distinct words of an already lower-cased text: the non-empty pieces of
// `re.split(r"\W+", lowered)`. Views into `lowered`.
using WordSet = std::unordered_set<std::u32string_view>;
WordSet word_set(TextView lowered);

// The word set of `text.lower()`, made on first use and then kept, so that
// the parts of one scan that need it share one lower-casing and one split.
// Holds `text` without a reference: it lives as long as the caller's call.
class LowerCaseWords {
 public:
  explicit LowerCaseWords(nb::handle text) : text_(text) {}
  LowerCaseWords(const LowerCaseWords&) = delete;
  LowerCaseWords& operator=(const LowerCaseWords&) = delete;

  // Needs the interpreter lock; lets go of it while splitting.
  const WordSet& get();

 private:
  nb::handle text_;
  bool ready_ = false;
  Text lowered_;  // the words are views into it
  WordSet words_;
};

// Distinct words in first-seen order, for tables built once.
std::vector<Text> distinct_words(TextView lowered);

// `re.sub(r"\s+", " ", text)`: every run of host white space becomes one blank.
Text collapse_whitespace(TextView text);

// The text of a web page as the community engine reads it:
//   re.sub(r"\s+", " ", re.sub(r"&[a-zA-Z]{2,6};", " ", re.sub(r"<[^>]+>", " ", html))).strip()
// The host's `re` needs quadratic time for the tag pattern on a long run of
// "<" without ">" (it retries the whole run from every "<"); this scan knows
// where the next ">" is and gives the same text in one pass.
Text html_plain_text(TextView html);

}  // namespace vq::standalone
