// Literal prefilters for tables of host `re` patterns: skip the searches
// that cannot succeed, let the host decide the rest.
//
// Why. A table of host patterns (phrase rows, a template catalogue, a guard
// pattern, script patterns) is searched row by row, each row a full pass of
// the host's backtracking matcher over the text. Most rows cannot match most
// texts: every match of `\bstep[- ]?by[- ]?step\b` contains "step", so a
// text without "step" in it needs no search at all. A prefilter derives, for
// every row, literal strings that each of its matches must contain, finds
// all literals of the table in one pass of a multi-literal automaton, and
// names the rows whose literals occur. The caller searches those rows with
// the host pattern as before and skips the others. The host still decides
// every match; the prefilter only ever answers "cannot match".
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
// What a row's condition is. The row's source is parsed (host `re` syntax)
// into a list of literal sets; every match contains at least one literal of
// each set. Adjacent literal pieces join into longer literals
// ("[eé]tape" gives {"etape", "étape"}), alternatives give the union of one
// set per branch, a repeat with a minimum of one keeps its body's sets, and
// whatever may match anything (classes such as `\s` or `.`, an optional
// piece, a back-reference) contributes nothing. Zero-width items (`\b`,
// anchors, look-arounds) are transparent. A row for which no set can be
// derived (it can match without any literal, or it uses syntax this parser
// does not take: inline flags, verbose mode, conditionals, `\N{...}`,
// numeric escapes) is always a candidate, so it always runs.
//
// Exact for all text. Literals and text are compared under one case
// equivalence that is never finer than the host's ignore-case matching:
// two code points are equivalent when a chain of the host's own simple
// lower- and upper-case mappings joins them. That class holds every pair the
// host's ignore-case rules can match (`ſ`/`s`/`S`, Kelvin sign `K`/`k`,
// `İ`/`ı`/`i`/`I`, final sigma `ς`/`σ`/`Σ`, `µ`/`μ` and the other special
// folds), because the host matches a pattern character against a text
// character by comparing their simple lower-case forms, together with the
// lower-case letters that share one upper-case form. Case-sensitive rows are
// compared under the same equivalence: that only makes them run more often.
// The comparison is code point by code point over the host str's own
// storage, so lone surrogates and astral characters are ordinary symbols.
//
// Cost. Building: one pass over the code space for the case classes, once
// per process, then linear in the pattern sources. Per text: one automaton
// pass, linear in the text and independent of the number of rows. The pass
// needs no interpreter lock; `candidates` on a host str releases it for
// texts of `kReleaseLockLength` code points or more.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/text.h"

namespace vq {

namespace nb = nanobind;

// Finds which of many literals occur in a text, in one pass (Aho-Corasick
// over code points). Construction is linear in the total length of the
// literals; a search is linear in the text. Immutable once built, so one
// automaton may serve any number of threads.
class MultiLiteralSearch {
 public:
  enum class Case {
    kExact,           // code point for code point
    kHostIgnoreCase,  // under the case equivalence described above
  };

  MultiLiteralSearch(const std::vector<Text>& literals, Case comparison);
  ~MultiLiteralSearch();
  MultiLiteralSearch(MultiLiteralSearch&&) noexcept;

  // For each literal, in construction order, whether it occurs in `text`.
  // An empty literal occurs in every text.
  std::vector<bool> occurring(TextView text) const;
  // The same for a host str, read in place; needs the interpreter lock on
  // entry and releases it while scanning a long text. TypeError for a
  // value that is not a str.
  std::vector<bool> occurring(nb::handle str) const;

  // Literals that compare equal end in one place, their ending, numbered
  // from 0 to endings() - 1. The endings that occur in a text, each once:
  // for a caller that tests many literals per text, whose texts hold few of
  // them, less to read than `occurring`.
  uint32_t ending(size_t literal) const;
  size_t endings() const;
  std::vector<uint32_t> endings_occurring(TextView text) const;
  std::vector<uint32_t> endings_occurring(nb::handle str) const;

 private:
  class Automaton;
  std::unique_ptr<Automaton> automaton_;
};

// One host pattern: its source text and its host `re` flags.
struct PatternSource {
  Text source;
  int flags = 0;
};

// Sources of host compiled patterns (their `.pattern` and `.flags`); needs
// the interpreter lock. TypeError when an entry's pattern is not a str.
std::vector<PatternSource> host_pattern_sources(nb::handle compiled_patterns);

class LiteralPrefilter {
 public:
  // Texts at least this long are scanned without the interpreter lock.
  static constexpr size_t kReleaseLockLength = 1 << 14;

  explicit LiteralPrefilter(const std::vector<PatternSource>& patterns);

  size_t size() const { return sets_by_row_.size(); }

  // Whether row `row` has a derived condition; false means it always runs.
  bool filters(size_t row) const { return sets_by_row_[row] != 0; }

  // For each row, whether its host search may find a match in the text:
  // false only when the text lacks every literal of one of its sets.
  std::vector<bool> candidates(TextView text) const;
  std::vector<bool> candidates(nb::handle str) const;

 private:
  // A row may match when each of its sets has a literal that occurs: the
  // sets of all rows are numbered in row order, and each ending names the
  // sets that hold one of its literals, so a text's few endings name the
  // sets met without a look at the others. A row without sets always runs.
  std::vector<bool> rows_for(const std::vector<uint32_t>& endings) const;

  std::vector<uint32_t> sets_by_row_;                   // how many sets each row has
  std::vector<uint32_t> set_rows_;                      // the row of each set
  std::vector<std::vector<uint32_t>> sets_by_ending_;  // the sets each ending meets
  std::unique_ptr<MultiLiteralSearch> search_;
};

// The representative of `c`'s case class (see above); exposed for tests.
char32_t host_case_class(char32_t c);

}  // namespace vq
