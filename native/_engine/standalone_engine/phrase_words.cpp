/*
 * Translates role words and fingerprints into places in one shared vocabulary, then answers both
 * questions by reading a text's flags at those places. The flags must come from words_of on the
 * same object, since the places mean nothing in another vocabulary.
 */
#include "_engine/standalone_engine/phrase_words.h"

#include <algorithm>
#include <utility>

namespace vq::standalone {

PhraseWords::PhraseWords(const std::vector<Text>& role_words, const std::vector<std::vector<Text>>& fingerprints)
    : vocabulary_(index_words(role_words, fingerprints)) {}

Vocabulary PhraseWords::index_words(const std::vector<Text>& role_words,
                                    const std::vector<std::vector<Text>>& fingerprints) {
  std::vector<Text> words;
  // Tables are small (tens of words), so a linear look-up is the cheapest.
  auto index_of = [&](const Text& word) {
    const auto found = std::find(words.begin(), words.end(), word);
    // A word used by a role and a fingerprint gets one place, so one flag serves both.
    if (found != words.end()) return static_cast<uint32_t>(found - words.begin());
    words.push_back(word);
    return static_cast<uint32_t>(words.size() - 1);
  };
  for (const Text& role : role_words) role_words_.push_back(index_of(role));
  for (const std::vector<Text>& phrase : fingerprints) {
    std::vector<uint32_t>& ids = fingerprints_.emplace_back();
    for (const Text& word : phrase) ids.push_back(index_of(word));
  }
  return Vocabulary(std::move(words));
}

bool PhraseWords::names_teaching_role(const Present& present) const {
  return std::any_of(role_words_.begin(), role_words_.end(), [&](uint32_t word) { return present[word]; });
}

bool PhraseWords::fingerprint_matches(size_t fingerprint, const Present& present) const {
  const std::vector<uint32_t>& phrase = fingerprints_[fingerprint];
  // A single word would need an overlap of 0 and match every text; for an empty phrase the
  // subtraction would wrap.
  if (phrase.size() < 2) return false;
  const auto overlap =
      static_cast<size_t>(std::count_if(phrase.begin(), phrase.end(), [&](uint32_t word) { return present[word]; }));
  // One word may be missing: four words match with three present, two words with one.
  return overlap >= phrase.size() - 1;
}

}  // namespace vq::standalone
