// The text forms the community engine compares, each equal to what the host
// computes with its own str methods and `re` for the same purpose.
//
// Everything here works on code points in plain C++, needs no interpreter
// and costs one pass over the text (the vocabulary's search one automaton
// step a character); any thread may call it. Lower-casing is the host's
// str.lower() (common/text.h's lower_text), done by the caller first.
#pragma once

#include <vector>

#include "common/multi_literal_search.h"
#include "common/text_view.h"

namespace vq::standalone {

// Distinct words in first-seen order, for tables built once: the non-empty
// pieces of `re.split(r"\W+", lowered)` (word characters as unicode.h's
// is_word, the host's `\w`).
std::vector<Text> distinct_words(TextView lowered);

// A fixed set of words, and which of them a lower-cased text holds as
// words: as if the text were split as above, without splitting it. A scan
// only ever asks about the words of its tables, so one pass of an exact
// literal search finds where those words occur, and an occurrence counts
// when no word character touches it on either side.
class Vocabulary {
 public:
  // `words`: distinct non-empty runs of word characters.
  explicit Vocabulary(std::vector<Text> words);

  // For each word, in the vocabulary's order, whether it is a word of
  // `lowered`.
  std::vector<bool> words_of(StoredText lowered) const;

 private:
  std::vector<Text> words_;
  MultiLiteralSearch search_;
};

// The text of a web page as the community engine reads it:
//   re.sub(r"\s+", " ", re.sub(r"&[a-zA-Z]{2,6};", " ", re.sub(r"<[^>]+>", " ", html))).strip()
// The host's `re` needs quadratic time for the tag pattern on a long run of
// "<" without ">" (it retries the whole run from every "<"); this scan knows
// where the next ">" is and gives the same text in one pass.
Text html_plain_text(TextView html);

}  // namespace vq::standalone
