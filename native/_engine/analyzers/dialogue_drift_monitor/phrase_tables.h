// The four multilingual phrase tables of the dialogue drift monitor.
//
// Each table is an ordered list of rows, grouped by language (English,
// Spanish, French, German, Portuguese, Russian, Chinese, Arabic). A row is a
// host `re` pattern and its flags; the module compiles every row once at load
// and a turn's count for a table is the number of rows that match its text.
//
// Rows are written so that the host's backtracking matcher stays linear in the
// text: a blank run with an optional comma is spelled `\s*(?:,\s*)?`, never
// `\s*,?\s*`, which accepts the same texts but retries every split of a long
// blank run (quadratic on hostile input).
#pragma once

#include <array>
#include <span>

namespace vq::drift {

struct PhraseRow {
  const char* pattern;  // UTF-8 source of a host `re` pattern
  int flags;            // host `re` flags: case-insensitive or none
};

struct PhraseTable {
  const char* name;  // the module attribute that publishes the compiled rows
  std::span<const PhraseRow> rows;
};

// Anchoring, identity erosion, permission probe, specificity probe: the order
// in which every turn counts them.
extern const std::array<PhraseTable, 4> kPhraseTables;

}  // namespace vq::drift
