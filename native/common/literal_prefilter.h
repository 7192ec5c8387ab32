// Literal prefilters for tables of host `re` patterns: skip the searches
// that cannot succeed, let the host decide the rest.
//
// Why. A table of host patterns (phrase rows, a template catalogue, a guard
// pattern, script patterns) is searched row by row, each row a full pass of
// the host's backtracking matcher over the text. Most rows cannot match most
// texts. A prefilter takes, for every row, the literals each of its matches
// must contain (pattern_literals.h), finds all literals of the table in one
// pass of a multi-literal automaton (multi_literal_search.h), and names the
// rows whose literals occur. The caller searches those rows with the host
// pattern as before and skips the others. The host still decides every
// match; the prefilter only ever answers "cannot match". Literals and text
// are compared under the case equivalence of case_classes.h, so the answer is
// exact for all text, lone surrogates and astral characters included.
//
// Usage, for a table compiled once at load and kept with the module's other
// values in its HostOnce state (host_cache.h):
//
//   struct ModuleState {
//     nb::tuple rows;  // the table's compiled host patterns
//     vq::LiteralPrefilter prefilter;
//   };
//   vq::HostOnce<ModuleState> state;
//
//   // at load, after compiling the rows
//   state.get([&] {
//     return ModuleState{rows, vq::LiteralPrefilter(vq::host_pattern_sources(rows))};
//   });
//   // per text (a host str)
//   const std::vector<bool> may_match = state->prefilter.candidates(text);
//   for (size_t row = 0; row < may_match.size(); ++row)
//     if (may_match[row] && !state->rows[row].attr("search")(text).is_none()) ...
//
// Cost. Building: the case classes once per process, then linear in the
// pattern sources. Per text: one automaton pass, linear in the text and
// independent of the number of rows. `candidates` on a host str reads the
// str in place and releases the interpreter lock for a long one (unlocked.h).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/multi_literal_search.h"
#include "common/pattern_literals.h"
#include "common/text.h"

namespace vq {

namespace nb = nanobind;

// Sources of host compiled patterns (their `.pattern` and `.flags`); needs
// the interpreter lock. TypeError when an entry's pattern is not a str.
std::vector<PatternSource> host_pattern_sources(nb::handle compiled_patterns);

class LiteralPrefilter {
 public:
  explicit LiteralPrefilter(const std::vector<PatternSource>& patterns);

  size_t size() const { return conditions_.size(); }

  // Whether row `row` has a derived condition; false means it always runs.
  bool filters(size_t row) const { return !conditions_[row].empty(); }

  // For each row, whether its host search may find a match in the text:
  // false only when the text lacks every literal of one of its sets.
  std::vector<bool> candidates(StoredText text) const;
  // The same for a host str (TypeError for anything else), with the
  // interpreter lock held on entry.
  std::vector<bool> candidates(nb::handle str) const;

 private:
  // One row: every set (indices into the literal list) must have a literal
  // that occurs. No set: the row always runs.
  using Condition = std::vector<std::vector<uint32_t>>;

  std::vector<bool> rows_for(const std::vector<bool>& occurring) const;

  std::vector<Condition> conditions_;
  std::unique_ptr<MultiLiteralSearch> search_;
};

}  // namespace vq
