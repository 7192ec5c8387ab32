/*
 * Runs the host's `re` engine from C++. Each Regex keeps one compiled pattern and calls its
 * methods by name, so host errors surface as Python exceptions. Where positions are needed, match
 * objects pass through match_span, which yields a start and an exclusive end.
 */
#include "common/regex.h"

#include "common/imports.h"

namespace vq {

Regex::Regex(std::string_view pattern, int flags)
    : Regex(nb::str(pattern.data(), pattern.size()), flags) {}

Regex::Regex(nb::handle pattern, int flags)
    : pattern_(host_attr("re", "compile")(pattern, flags)) {}

nb::object Regex::search(nb::handle text, Py_ssize_t pos) const {
  return pattern_.attr("search")(text, pos);
}

bool Regex::contains(nb::handle text) const { return !search(text).is_none(); }

nb::object Regex::match(nb::handle text) const { return pattern_.attr("match")(text); }

std::vector<Span> Regex::find_spans(nb::handle text) const {
  std::vector<Span> spans;
  for (nb::handle match : pattern_.attr("finditer")(text)) {
    spans.push_back(match_span(match));
  }
  return spans;
}

size_t Regex::count(nb::handle text) const {
  return nb::len(pattern_.attr("findall")(text));
}

size_t Regex::count_from(nb::handle text, const std::vector<size_t>& starts) const {
  if (starts.empty()) return 0;
  nb::object match = pattern_.attr("match");
  size_t hits = 0;
  size_t end = 0;
  for (size_t start : starts) {
    // Skips starts inside the previous match, as findall would: with starts 0, 2 and 4 and a first
    // match over 0 to 4, 2 is skipped and 4 is tried.
    if (start < end) continue;
    nb::object found = match(text, start);
    if (found.is_none()) continue;
    ++hits;
    end = match_span(found).end;
  }
  return hits;
}

nb::str Regex::sub(nb::handle repl, nb::handle text) const {
  return nb::borrow<nb::str>(pattern_.attr("sub")(repl, text));
}

Span match_span(nb::handle match, int group) {
  nb::tuple span = nb::borrow<nb::tuple>(match.attr("span")(group));
  return Span{nb::cast<size_t>(span[0]), nb::cast<size_t>(span[1])};
}

}  // namespace vq
