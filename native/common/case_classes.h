// The case equivalence under which the literal search compares text with
// the literals of host patterns.
//
// Two code points are equivalent when a chain of the host's own simple
// lower- and upper-case mappings (simple_lower, simple_upper) joins them.
// The class is never finer than the host's ignore-case matching: it holds
// every pair that matching can pair (`ſ`/`s`/`S`, Kelvin sign `K`/`k`,
// `İ`/`ı`/`i`/`I`, final sigma `ς`/`σ`/`Σ`, `µ`/`μ` and the other special
// folds), because the host matches a pattern character against a text
// character by comparing their simple lower-case forms, together with the
// lower-case letters that share one upper-case form.
//
// Cost: built on first use, once per process, by one pass over the code
// space (a few milliseconds); afterwards a look-up is a hash-map read. The
// build reads only the Unicode tables, so any thread may trigger it.
#pragma once

#include <set>
#include <unordered_map>
#include <vector>

namespace vq {

// Stands for any white space (the host's `\s`) in a literal; outside the
// code space, so no text character is ever equal to it.
inline constexpr char32_t kAnySpace = 0x110000;

class CaseClasses {
 public:
  CaseClasses();

  // The host's white space, or kAnySpace.
  bool is_space(char32_t c) const { return c == kAnySpace || spaces_.contains(c); }
  // Every white-space code point, each class of one closed under the
  // equivalence (there are no cased white-space characters today).
  const std::set<char32_t>& spaces() const { return spaces_; }

  // The class's representative, its smallest member.
  char32_t root(char32_t c) const {
    const auto found = roots_.find(c);
    return found == roots_.end() ? c : found->second;
  }

  // Every code point of `root`'s class, `root` included.
  std::vector<char32_t> members(char32_t root) const;

 private:
  // Only code points in a class of two or more are stored.
  std::unordered_map<char32_t, char32_t> roots_;
  std::unordered_map<char32_t, std::vector<char32_t>> members_;
  std::set<char32_t> spaces_;
};

// The classes, built on first use and kept for the process.
const CaseClasses& case_classes();

}  // namespace vq
