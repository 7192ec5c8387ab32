// Text as code points, without the interpreter.
//
// The part of the text helpers that needs no host: code-point strings and
// views, text read in place from 1-, 2- or 4-byte storage, UTF-8 encoding
// and decoding and the host's white space, all plain C++ that any thread may run without
// the interpreter lock. text.h adds the conversions from and to host
// strings; unicode.h has the character properties.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace vq {

using Text = std::u32string;
using TextView = std::u32string_view;

// A stretch [start, end) of a text, in code points: where a finder found a
// match, or the match of a host pattern.
struct Span {
  size_t start;
  size_t end;
  size_t size() const { return end - start; }
  bool operator==(const Span&) const = default;
};

// Code points kept 1, 2 or 4 bytes each, as the host keeps a str, read in
// place: a long host text is scanned without being copied. The storage must
// outlive the view and stay unchanged (a host str never changes).
class StoredText {
 public:
  StoredText(const uint8_t* units, size_t length) : data_(units), length_(length), width_(1) {}
  StoredText(const uint16_t* units, size_t length) : data_(units), length_(length), width_(2) {}
  StoredText(const char32_t* units, size_t length) : data_(units), length_(length), width_(4) {}
  StoredText(TextView text) : StoredText(text.data(), text.size()) {}
  StoredText(const Text& text) : StoredText(TextView(text)) {}

  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  char32_t operator[](size_t i) const {
    switch (width_) {
      case 1: return static_cast<const uint8_t*>(data_)[i];
      case 2: return static_cast<const uint16_t*>(data_)[i];
      default: return static_cast<const char32_t*>(data_)[i];
    }
  }

  // `scan(units, length)` with the storage at its own width (const uint8_t*,
  // const uint16_t* or const char32_t*), so that a hot loop is compiled once
  // per width instead of testing the width at every character.
  template <typename Scan>
  decltype(auto) visit(Scan&& scan) const {
    switch (width_) {
      case 1: return scan(static_cast<const uint8_t*>(data_), length_);
      case 2: return scan(static_cast<const uint16_t*>(data_), length_);
      default: return scan(static_cast<const char32_t*>(data_), length_);
    }
  }

 private:
  const void* data_;
  size_t length_;
  int width_;
};

// Encodes as UTF-8, a lone surrogate as `lone_surrogate` says: "?" as the
// host's "replace" handler writes it, or its own bytes as "surrogatepass".
std::string encode_utf8(StoredText text, LoneSurrogate lone_surrogate);

// Decodes UTF-8 as the host's decoder does with the "replace" handler: each
// maximal ill-formed subpart (the longest start of a well-formed sequence,
// or one byte that starts none) becomes one U+FFFD.
Text decode_utf8_replace(std::string_view bytes);

// The host's str.strip() with no argument.
TextView strip(TextView text);

// A blank text: nothing but the host's white space (is_space), the empty
// text included; `not text.strip()` of the host for a str. Stops at the
// first other character, so an ordinary text costs one read.
bool is_blank(StoredText text);

// `re.sub(pattern, " ", text)` for a pattern whose matches are never empty:
// `match_end(i)` is the end of the match that starts at `i`, or `i` itself
// when none does. Scanning resumes after each match, as the host's does.
template <typename MatchEnd>
Text replace_matches_with_blank(TextView text, MatchEnd&& match_end) {
  Text out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = match_end(i);
    if (end == i) {
      out.push_back(text[i++]);
      continue;
    }
    out.push_back(U' ');
    i = end;
  }
  return out;
}

// `re.sub(r"\s+", " ", text)`: every run of the host's white space
// (is_space) becomes one blank.
Text collapse_whitespace(TextView text);

// `re.sub(r"<[^>]+>", " ", text)`: every tag becomes one blank, in time
// linear in the text however many "<" go without a ">".
Text replace_tags_with_blank(TextView text);

}  // namespace vq
