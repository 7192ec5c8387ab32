/*
 * Marks the token ranges of a signature first, then builds each shingle by copying those ranges,
 * so white space of any length between two tokens comes out as one blank.
 */
#include "_engine/analyzers/call_contour_memory/shingles.h"

namespace vq::call_contour {

namespace {

struct Token {
  size_t start;
  size_t end;
};

// Compiled once per storage width of the signature.
template <typename Unit>
std::vector<Text> shingles_in(const Unit* units, size_t length) {
  std::vector<Token> tokens;
  for (size_t pos = 0; pos < length;) {
    while (pos < length && is_space(units[pos])) ++pos;
    const size_t start = pos;
    while (pos < length && !is_space(units[pos])) ++pos;
    // Trailing white space leaves start equal to pos at the end of the text, which must not become
    // an empty token.
    if (pos > start) tokens.push_back({start, pos});
  }
  std::vector<Text> shingles;
  for (size_t width = 1; width <= 3; ++width) {
    // Adding width instead of subtracting it keeps the unsigned bound from wrapping: two tokens
    // give no pass at width 3.
    for (size_t first = 0; first + width <= tokens.size(); ++first) {
      Text shingle;
      for (size_t next = first; next < first + width; ++next) {
        if (next > first) shingle.push_back(U' ');
        shingle.append(units + tokens[next].start, units + tokens[next].end);
      }
      shingles.push_back(std::move(shingle));
    }
  }
  return shingles;
}

}  // namespace

std::vector<Text> shingles_of(StoredText signature) {
  return signature.visit([](const auto* units, size_t length) { return shingles_in(units, length); });
}

}  // namespace vq::call_contour
