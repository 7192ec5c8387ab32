// Finds which of many literals occur in a text, in one pass (Aho-Corasick
// over code points).
//
// How it works: the literals form a trie whose edges are symbols, one symbol
// per class of equal code points (each code point alone, or a case class of
// case_classes.h); failure links turn the trie into an automaton that reads
// the text once. A text character outside every literal's alphabet sends the
// automaton back to its root with one table read, so texts that share few
// characters with the literals cost little more than the read itself. Under
// kHostIgnoreCase every white-space character is one symbol and a run of
// them counts as one, so that a literal "just\s+between" (written with
// kAnySpace) stands for any run between the words.
//
// `occurrences` also says where the literals begin. A literal that ends at
// a character is found there together with every shorter literal that ends
// there too, so that search costs at most the number of literals ending at
// one character per character: in practice nothing beyond the table reads.
//
// Cost: construction is linear in the total length of the literals; a search
// is linear in the text and independent of the number of literals. Immutable
// once built, so one automaton may serve any number of threads; it touches
// no host object and needs no interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/case_classes.h"
#include "common/text_view.h"

namespace vq {

class MultiLiteralSearch {
 public:
  enum class Case {
    kExact,           // code point for code point
    kHostIgnoreCase,  // under the case equivalence of case_classes.h
  };

  MultiLiteralSearch(const std::vector<Text>& literals, Case comparison);
  ~MultiLiteralSearch();
  MultiLiteralSearch(MultiLiteralSearch&&) noexcept;

  // For each literal, in construction order, whether it occurs in `text`.
  // An empty literal occurs in every text.
  std::vector<bool> occurring(StoredText text) const;

  struct Occurrence {
    uint32_t literal;  // its index in construction order
    size_t start;      // the code point index where it begins in the text
  };
  // Every occurrence of every literal but the empty one, overlapping ones
  // included, in no particular order (a long text is read from two places
  // at once). A literal whose first character is white space is reported
  // at the first character of the run it begins in (see above).
  std::vector<Occurrence> occurrences(StoredText text) const;

 private:
  class Automaton;
  std::unique_ptr<Automaton> automaton_;
};

}  // namespace vq
