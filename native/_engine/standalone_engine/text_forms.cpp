#include "_engine/standalone_engine/text_forms.h"

#include "common/host_ops.h"

namespace vq::standalone {

nb::object host_lower(nb::handle text) {
  return steal_or_raise(PyObject_CallMethod(text.ptr(), "lower", nullptr));
}

bool is_word_char(char32_t c) {
  return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

namespace {

// Calls `on_word` with every maximal run of word characters, left to right.
template <typename OnWord>
void for_each_word(TextView text, OnWord&& on_word) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_char(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    if (i > start) on_word(text.substr(start, i - start));
  }
}

}  // namespace

WordSet word_set(TextView lowered) {
  WordSet words;
  for_each_word(lowered, [&](TextView word) { words.insert(word); });
  return words;
}

const WordSet& LowerCaseWords::get() {
  if (!ready_) {
    lowered_ = to_text(host_lower(text_));
    nb::gil_scoped_release unlocked;
    words_ = word_set(lowered_);
    ready_ = true;
  }
  return words_;
}

std::vector<Text> distinct_words(TextView lowered) {
  std::vector<Text> words;
  WordSet seen;
  for_each_word(lowered, [&](TextView word) {
    if (seen.insert(word).second) words.emplace_back(word);
  });
  return words;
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
    return named ? end + 1 : i;
  });
}

}  // namespace

Text collapse_whitespace(TextView text) {
  return replace_matches_with_blank(text, [&](size_t i) {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
  });
}

Text html_plain_text(TextView html) {
  Text collapsed = collapse_whitespace(replace_named_references(replace_tags_with_blank(html)));
  return Text(strip(collapsed));
}

}  // namespace vq::standalone
