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

namespace {

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// `re.sub(r"<[^>]+>", " ", text)`. A tag starts at "<" and ends at the first
// ">" after it, which must not be the very next character; without a ">"
// further on no later "<" can start a tag either.
Text replace_tags(TextView text) {
  Text out;
  out.reserve(text.size());
  size_t next_close = 0;  // first ">" at or after the position it was looked up from
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != U'<') {
      out.push_back(text[i++]);
      continue;
    }
    if (next_close <= i) next_close = text.find(U'>', i + 1);
    if (next_close == TextView::npos) {
      out.append(text.substr(i));
      break;
    }
    if (next_close == i + 1) {
      out.push_back(text[i++]);
      continue;
    }
    out.push_back(U' ');
    i = next_close + 1;
  }
  return out;
}

// `re.sub(r"&[a-zA-Z]{2,6};", " ", text)`: "&", a run of two to six ASCII
// letters that ends right there, and ";".
Text replace_named_references(TextView text) {
  Text out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == U'&') {
      size_t letters = 0;
      while (letters < 7 && i + 1 + letters < text.size() && is_ascii_letter(text[i + 1 + letters])) {
        ++letters;
      }
      const size_t end = i + 1 + letters;
      if (letters >= 2 && letters <= 6 && end < text.size() && text[end] == U';') {
        out.push_back(U' ');
        i = end + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

Text html_plain_text(TextView html) {
  Text collapsed = collapse_whitespace(replace_named_references(replace_tags(html)));
  return Text(strip(collapsed));
}

}  // namespace vq::standalone
