// Host `re` patterns, compiled once and called from C++.
//
// Matching is the host's own (Unicode classes, simple case folding,
// look-behind, back-references), so answers agree with the host exactly.
// All calls, and copying or destroying a Regex, need the interpreter lock.
//
// A Regex owns its compiled pattern like any host object: one may be built
// per instance or per call. One that lives as long as its module is kept in
// a HostOnce (host_cache.h), never in a plain global or function-local
// static that would release it after the interpreter has gone.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>
#include <vector>

#include "common/regex_flags.h"
#include "common/text_view.h"

namespace vq {

namespace nb = nanobind;

class Regex {
 public:
  // re.compile(pattern, flags); `pattern` is UTF-8 source text.
  Regex(std::string_view pattern, int flags = 0);
  // re.compile(pattern, flags) of a host object as a caller gave it; the
  // host's error (re.error, TypeError) when it refuses it.
  Regex(nb::handle pattern, int flags);

  // The compiled host pattern object.
  const nb::object& pattern() const { return pattern_; }

  // pattern.search(text, pos): a match object or None.
  nb::object search(nb::handle text, Py_ssize_t pos = 0) const;
  bool contains(nb::handle text) const;
  // pattern.match: a match object or None.
  nb::object match(nb::handle text) const;
  // Spans of pattern.finditer(text), left to right, non-overlapping.
  std::vector<Span> find_spans(nb::handle text) const;
  // len(pattern.findall(text)).
  size_t count(nb::handle text) const;
  // len(pattern.findall(text)) for a pattern that never matches the empty
  // text and whose every match begins at one of `starts` (ascending), as
  // LiteralPrefilter::starts names them: the leftmost match from each
  // start on, as findall takes them, with one pattern.match(text, pos) per
  // start that is not inside an earlier match.
  size_t count_from(nb::handle text, const std::vector<size_t>& starts) const;
  // pattern.sub(repl, text); `repl` is a str or a callable.
  nb::str sub(nb::handle repl, nb::handle text) const;

 private:
  nb::object pattern_;
};

// The span of group `group` of a match object; the group must have taken
// part in the match (the host gives (-1, -1) for one that did not).
Span match_span(nb::handle match, int group = 0);

}  // namespace vq
