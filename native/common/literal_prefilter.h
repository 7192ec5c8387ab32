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
// Where a match may begin. Even a row whose literals all occur need not be
// searched from every position. For a row whose matches all begin with one
// of a few literals (pattern_literals.h: the leading set), `starts` names
// the positions where those literals begin, and the caller asks the host
// pattern to match at each of them (`pattern.match(text, pos)` sees the
// text before pos, so `\b` and look-behind still hold) instead of letting
// it try every position. Regex::count_from (regex.h) counts the matches of
// `findall` that way; on a long text where every row's literals occur it
// costs a host call per start instead of a host search per row.
//
//   const std::vector<vq::LiteralPrefilter::Starts> starts = prefilter.starts(text);
//   for (size_t row = 0; row < starts.size(); ++row)
//     hits[row] = starts[row].anywhere ? rows[row].count(text) : rows[row].count_from(text, starts[row].at);
//
// Cost. Building: the case classes once per process, then linear in the
// pattern sources. Per text: one automaton pass, linear in the text and
// independent of the number of rows; `starts` adds a list entry per
// occurrence of a literal. A call on a host str reads the str in place and
// releases the interpreter lock for a long one (unlocked.h).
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

  // Where a row's matches may begin in one text: anywhere, or only at the
  // positions `at` (code point indices, ascending, each once), none at all
  // when the row cannot match. A row with leading literals never matches
  // the empty text, so its matches end after they begin. A row that opens
  // with `\b` gets only the positions where `\b` holds. A row that opens
  // with a character matched as itself alone (pattern_literals.h), whose
  // starts are dense, more than one in kMostStartsPer characters, gets
  // `anywhere`: the host's search skips ahead to that character at about 4
  // ns a character, less than a host call per start (about 150 ns) then
  // costs. Other rows keep their starts: the host tries those at every
  // position, at 50 to 150 ns a character.
  static constexpr size_t kMostStartsPer = 32;
  struct Starts {
    bool anywhere = false;
    std::vector<size_t> at;
  };
  std::vector<Starts> starts(StoredText text) const;
  // The same for a host str (TypeError for anything else), with the
  // interpreter lock held on entry.
  std::vector<Starts> starts(nb::handle str) const;

 private:
  // One row: every set (indices into the literal list) must have a literal
  // that occurs. No set: the row always runs.
  using Condition = std::vector<std::vector<uint32_t>>;

  std::vector<bool> rows_for(const std::vector<bool>& occurring) const;

  std::vector<Condition> conditions_;
  // Per row, its leading literals (indices into the literal list); empty
  // when its matches may begin anywhere. Per literal, the rows it leads.
  std::vector<std::vector<uint32_t>> leading_;
  std::vector<std::vector<uint32_t>> rows_led_by_;
  // Per row, whether its matches begin only where `\b` holds, which the
  // starts are tested for before the host sees them, and whether the host
  // searches it quickly by itself.
  std::vector<bool> at_word_boundary_;
  std::vector<bool> searched_quickly_;
  std::unique_ptr<MultiLiteralSearch> search_;
};

}  // namespace vq
