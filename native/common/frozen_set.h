// A host frozenset of a word table, for the fixed sets a module publishes
// (the scanner's threat vocabulary, the inspector's URL rules, the engine's
// source types and role words). Needs the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "common/text.h"

namespace vq {

namespace nb = nanobind;

// frozenset of the ASCII words of `table`, a range of anything that views
// as a std::string_view (string views, C strings).
template <typename Table>
nb::frozenset frozen_set_of(const Table& table) {
  nb::list words;
  for (std::string_view word : table) words.append(from_ascii(word));
  return nb::frozenset(words);
}

}  // namespace vq
