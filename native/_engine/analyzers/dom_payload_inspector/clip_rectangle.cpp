#include "_engine/analyzers/dom_payload_inspector/clip_rectangle.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/case_fold.h"

namespace vq::dom {

namespace {

constexpr size_t kNotFound = TextView::npos;

size_t skip_spaces(TextView text, size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// `at` past `word` (lower-case ASCII letters) when the text holds it there.
std::optional<size_t> skip_word(TextView text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return std::nullopt;
  for (char letter : word) {
    if (fold_ascii(text[at]) != letter) return std::nullopt;
    ++at;
  }
  return at;
}

std::optional<size_t> skip_char(TextView text, size_t at, char32_t wanted) {
  if (at < text.size() && text[at] == wanted) return at + 1;
  return std::nullopt;
}

// Where the body of "clip : rect (" begins when a declaration starting at
// `at` opens with it. Reads no further than the declaration's first
// mismatch, which comes at its ";" at the latest.
std::optional<size_t> rectangle_body(TextView text, size_t at) {
  std::optional<size_t> next = skip_word(text, skip_spaces(text, at), "clip");
  if (next) next = skip_char(text, skip_spaces(text, *next), U':');
  if (next) next = skip_word(text, skip_spaces(text, *next), "rect");
  if (next) next = skip_char(text, skip_spaces(text, *next), U'(');
  return next;
}

// A body that opens with a 0: does it close with one and hold four?
bool encloses_four_zeros(TextView body) {
  size_t zeros = 0;
  char32_t last_visible = 0;
  for (char32_t c : body) {
    if (c == U'0') ++zeros;
    if (!is_space(c)) last_visible = c;
  }
  return zeros >= 4 && last_visible == U'0';
}

}  // namespace

bool has_zero_clip_rectangle(TextView style) {
  size_t declaration = 0;
  size_t next_semicolon_from = 0;
  while (true) {
    if (std::optional<size_t> body = rectangle_body(style, declaration)) {
      const size_t first = skip_spaces(style, *body);
      if (first < style.size() && style[first] == U'0') {
        const size_t close = style.find(U')', first);
        if (close == kNotFound) return false;
        if (encloses_four_zeros(style.substr(first, close - first))) return true;
        // Rectangles opened before this ")" close at it with fewer zeros.
        next_semicolon_from = close;
      }
    }
    const size_t semicolon = style.find(U';', std::max(declaration, next_semicolon_from));
    if (semicolon == kNotFound) return false;
    declaration = semicolon + 1;
  }
}

}  // namespace vq::dom
