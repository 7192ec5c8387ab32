/*
 * Splits table phrases into words, finds which vocabulary words a text holds, and reduces HTML to
 * plain text. The first two share is_word as their idea of a word boundary, so words cut from a
 * phrase can be found again in a text.
 */
#include "_engine/standalone_engine/text_forms.h"

#include <unordered_set>
#include <utility>

namespace vq::standalone {

std::vector<Text> distinct_words(TextView lowered) {
  std::vector<Text> words;
  // Holds views into the caller's text; only the returned words are copies.
  std::unordered_set<TextView> seen;
  size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && !is_word(lowered[i])) ++i;
    const size_t start = i;
    while (i < lowered.size() && is_word(lowered[i])) ++i;
    const TextView word = lowered.substr(start, i - start);
    if (!word.empty() && seen.insert(word).second) words.emplace_back(word);
  }
  return words;
}

// The search is built from words_, not from the moved-out parameter, so words_ must stay declared
// first.
Vocabulary::Vocabulary(std::vector<Text> words)
    : words_(std::move(words)), search_(words_, MultiLiteralSearch::Case::kExact) {}

std::vector<bool> Vocabulary::words_of(StoredText lowered) const {
  std::vector<bool> present(words_.size(), false);
  for (const MultiLiteralSearch::Occurrence& found : search_.occurrences(lowered)) {
    const size_t end = found.start + words_[found.literal].size();
    const bool word_before = found.start > 0 && is_word(lowered[found.start - 1]);
    const bool word_after = end < lowered.size() && is_word(lowered[end]);
    // For "cat" in "concat cat", the hit at 3 fails because "n" precedes it; the hit at 7 counts.
    if (!word_before && !word_after) present[found.literal] = true;
  }
  return present;
}

namespace {

// `re.sub(r"&[a-zA-Z]{2,6};", " ", text)`: "&", a run of two to six ASCII
// letters that ends right there, and ";".
Text replace_named_references(TextView text) {
  return replace_matches_with_blank(text, [&](size_t i) {
    if (text[i] != U'&') return i;
    size_t letters = 0;
    while (letters < 7 && i + 1 + letters < text.size() && is_ascii_letter(text[i + 1 + letters])) {
      ++letters;
    }
    const size_t end = i + 1 + letters;
    const bool named = letters >= 2 && letters <= 6 && end < text.size() && text[end] == U';';
    // Returning i means no match here. "&amp;" at 0 has three letters, so end is 4 and the result
    // 5.
    return named ? end + 1 : i;
  });
}

}  // namespace

Text html_plain_text(TextView html) {
  // Collapsing comes last because both replacements insert blanks.
  Text collapsed = collapse_whitespace(replace_named_references(replace_tags_with_blank(html)));
  return Text(strip(collapsed));
}

}  // namespace vq::standalone
