// Elements that markup hides from a human reader, found in linear time.
//
// The hidden-HTML detector (detector_hidden_html.cpp) looks for elements
// hidden by a style declaration (white text, zero size or opacity, no
// display, hidden visibility, large negative offsets, clipping) or by the
// 'hidden' / aria-hidden="true" attributes, and for the text inside them.
// Its two hiding patterns read, in the host's `re`:
//
//   <(\w+)\b[^>]*\bstyle\s*=\s*["'][^"']*(?:<declaration>)[^"']*["'][^>]*>(.*?)</\1\s*>
//   <(\w+)\b[^>]*\b(?:hidden(?=[\s>])|aria-hidden\s*=\s*["']true["'])[^>]*>(.*?)</\1\s*>
//
// both case-insensitive with a dot that matches newline. Run by a
// backtracking engine they retry every choice of `[^>]*` from every '<'
// whose element never closes, and each retry scans to the next '>' or to the
// end of the text: 100 KB of "<_" before a "style" costs seconds. No
// rewritten pattern removes that cost, so the matches are found here instead,
// equal to the host's matches (same spans, same groups, same order):
//
// - The tag name is the whole word run after '<' (a shorter one fails the
//   \b), so a start position fixes group 1.
// - Every choice inside the opening tag that lets the rest match leads to one
//   and the same content start: the attribute pattern's tag ends at the first
//   '>', and the style pattern's at the first '>' after the quote that closes
//   the style value. What a choice decides is only whether it succeeds.
// - The style pattern tries later "style" attributes first. Their content
//   starts grow with their position, and a closing tag of the element's name
//   exists after a content start exactly when the last such closing tag lies
//   at or after it; so the host's choice is found by a binary search.
// - Per-position answers (does a quoted style value hold a hiding
//   declaration, is a 'hidden' attribute at p, where is the next '>' or
//   quote, where does each closing tag end) are computed once per text. The
//   letter each character stands for under the host's case folding is
//   looked up once, and a keyword is tried only where its first letter
//   stands.
//
// Cost: O(n log n) for a text of n code points, whatever its shape. Needs
// no interpreter lock (its character classes come from unicode.h).
#pragma once

#include <cstddef>
#include <vector>

#include "common/text_view.h"

namespace vq::obfuscation {

// One hidden element: the whole match [start, end) and its content
// [content_start, content_end), positions in code points.
struct HiddenElement {
  size_t start;
  size_t end;
  size_t content_start;
  size_t content_end;
  bool operator==(const HiddenElement&) const = default;
};

enum class Hiding {
  kStyle,      // a hiding declaration inside a quoted style value
  kAttribute,  // a 'hidden' attribute or aria-hidden="true"
};

// The non-overlapping matches of the hiding pattern `how`, left to right.
std::vector<HiddenElement> find_hidden_elements(TextView text, Hiding how);

}  // namespace vq::obfuscation
