// The literals that every match of a host `re` pattern must contain.
//
// Every match of `\bstep[- ]?by[- ]?step\b` contains "step", so a text
// without "step" needs no search by the host at all. `required_literals`
// reads a pattern's source (host `re` syntax) into a list of literal sets:
// every match contains at least one literal of each set. Adjacent literal
// pieces join into longer literals ("[eé]tape" gives {"etape", "étape"}),
// alternatives give the union of one set per branch, a repeat with a minimum
// of one keeps its body's sets, and whatever may match anything (classes
// such as `\s` or `.`, an optional piece, a back-reference) contributes
// nothing. Zero-width items (`\b`, anchors, look-arounds) are transparent.
// A run of white space (`\s`, `\s+`, `[ \t]+`) becomes kAnySpace, which the
// ignore-case literal search (multi_literal_search.h) reads as any run of
// white space.
//
// No set at all means the pattern can match without any literal, or uses
// syntax this reader does not take (inline flags, verbose mode,
// conditionals, `\N{...}`, numeric escapes): it must always be searched.
//
// Literals are compared under the case equivalence of case_classes.h, never
// finer than the host's ignore-case matching, so a case-sensitive pattern is
// only ever searched more often than it needs to be, never less.
//
// Cost: linear in the pattern source; pure C++.
#pragma once

#include <set>
#include <vector>

#include "common/text_view.h"

namespace vq {

// One host pattern: its source text and its host `re` flags (regex_flags.h).
struct PatternSource {
  Text source;
  int flags = 0;
};

using LiteralSet = std::set<Text>;

std::vector<LiteralSet> required_literals(const PatternSource& pattern);

}  // namespace vq
