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

std::vector<Text> distinct_words(TextView lowered) {
  std::vector<Text> words;
  WordSet seen;
  for_each_word(lowered, [&](TextView word) {
    if (seen.insert(word).second) words.emplace_back(word);
  });
  return words;
}

Text collapse_whitespace(TextView text) {
  Text out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!is_space(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    while (i < text.size() && is_space(text[i])) ++i;
    out.push_back(U' ');
  }
  return out;
}

}  // namespace vq::standalone
