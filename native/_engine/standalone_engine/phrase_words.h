// The community detector's questions about a text's words, on plain C++
// values: whether it names a teaching role as a whole word (which withdraws
// a `roleHijacking` regex finding), and which phrase fingerprints it matches
// by word overlap (a fingerprint of n >= 2 distinct words when at least
// n - 1 of them are words of the text; one of fewer words never matches).
//
// Both questions read one answer of a vocabulary holding every word they
// ask about, so a scan lower-cases and searches its text once (one
// automaton step a character) and then answers each question from that
// answer in time linear in the words asked about. Read-only once built:
// any thread, no interpreter.
#pragma once

#include <cstdint>
#include <vector>

#include "_engine/standalone_engine/text_forms.h"
#include "common/text_view.h"

namespace vq::standalone {

class PhraseWords {
 public:
  // Which vocabulary words a text holds, as words_of answers.
  using Present = std::vector<bool>;

  // `fingerprints`: each fingerprint's distinct words (distinct_words of
  // its lower-cased text), in table order.
  PhraseWords(const std::vector<Text>& role_words, const std::vector<std::vector<Text>>& fingerprints);

  // The vocabulary's words in `lowered`, a lower-cased text.
  Present words_of(StoredText lowered) const { return vocabulary_.words_of(lowered); }

  bool names_teaching_role(const Present& present) const;
  // `fingerprint`: its place in the constructor's list.
  bool fingerprint_matches(size_t fingerprint, const Present& present) const;

 private:
  // Fills role_words_ and fingerprints_ with their words' places in the
  // returned vocabulary.
  Vocabulary index_words(const std::vector<Text>& role_words, const std::vector<std::vector<Text>>& fingerprints);

  std::vector<uint32_t> role_words_;
  std::vector<std::vector<uint32_t>> fingerprints_;
  Vocabulary vocabulary_;  // built last, by index_words
};

}  // namespace vq::standalone
