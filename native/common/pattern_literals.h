// The literals that every match of a host `re` pattern must contain, and
// those it must begin with.
//
// Every match of `\bstep[- ]?by[- ]?step\b` contains "step", so a text
// without "step" needs no search by the host at all, and it begins with
// "step", so a text with "step" needs a match attempt only where "step"
// begins. `pattern_literals` reads a pattern's source (host `re` syntax)
// into a list of literal sets, every match containing at least one literal
// of each set, and the set of literals every match begins with. Adjacent
// literal pieces join into longer literals ("[eé]tape" gives {"etape",
// "étape"}), alternatives give the union of one set per branch, a repeat
// with a minimum of one keeps its body's sets, and whatever may match
// anything (classes such as `\s` or `.`, an optional piece, a
// back-reference) contributes nothing. Zero-width items (`\b`, anchors,
// look-arounds) are transparent. A run of white space (`\s`, `\s+`,
// `[ \t]+`) becomes kAnySpace, which the ignore-case literal search
// (multi_literal_search.h) reads as any run of white space.
//
// No set at all means the pattern can match without any literal, or uses
// syntax this reader does not take (inline flags for the whole pattern,
// verbose mode, conditionals, `\N{...}`, numeric escapes, groups nested
// more than 256 deep): it must always be searched. A group with flags of its own (`(?-i:...)`, verbose mode
// excepted) is read as a plain group: the comparison below is never finer
// than those flags make the host's.
//
// Literals are compared under the case equivalence of case_classes.h, never
// finer than the host's ignore-case matching, so a case-sensitive pattern is
// only ever searched more often than it needs to be, never less.
//
// Cost: linear in the pattern source; pure C++.
#pragma once

#include <optional>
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

struct PatternLiterals {
  // Every match contains a literal of each set. No set: the pattern may
  // match without any literal, or was not read.
  std::vector<LiteralSet> required;
  // Every match begins with one of these literals: `\b(?:send|post)\s+\S+`
  // gives {"send" kAnySpace, "post" kAnySpace}. Zero-width items before
  // them are transparent, so a match may also need what precedes it (`\b`,
  // look-behind). None when a match may begin with anything else, may be
  // empty, or may begin with white space (the literal search reports a run
  // of it at its first character only). The literals are never empty, so
  // neither is a match.
  std::optional<LiteralSet> leading;
  // Every match begins where `\b` holds, read as the host reads it without
  // the ASCII or LOCALE flag: the pattern opens with `\b`, or each of its
  // alternatives does (`\bfoo|\bbar`, not `\bfoo|bar`).
  bool at_word_boundary = false;
  // The pattern, or each of its alternatives, opens with a character that
  // it matches as itself alone (no case partner under its flags), not
  // repeated: the host's own search skips ahead to that character as
  // quickly as a literal search finds it.
  bool opens_with_plain_character = false;
};

PatternLiterals pattern_literals(const PatternSource& pattern);

}  // namespace vq
