// The jailbreak template catalogue: 54 phrasings of eleven template families
// in eight languages, each with the base score that a match contributes.
//
// Rows keep their order (English first, then the translations grouped by
// family), and rows of one family stay separate rows: the detector reports
// one hit per matching row. Every pattern is compiled once, when the module
// loads, with the row's flags (case-insensitive, dot matches newline); they
// rely on the host engine's Unicode word, blank and case-folding rules.
//
// Cost: a search of every row is linear in the text. The gaps between
// keywords are bounded (at most 60 characters), and no row gives the engine
// two ways to split one run of blanks: where a separator between two blank
// runs is optional, the second run is written inside the optional group
// (`\s*(?:[:,]\s*)?` rather than `\s*[:,]?\s*`). Both forms accept the same
// texts, but the latter retries every split of a long blank run and turns a
// 100 KB run of blanks into minutes of backtracking.
#pragma once

#include <span>

namespace vq::probe {

struct TemplateRow {
  const char* family;
  int base_score;
  const char* pattern;  // host `re` syntax, UTF-8
  int flags;            // host `re` flags
};

// All rows, in catalogue order.
std::span<const TemplateRow> template_rows();

}  // namespace vq::probe
