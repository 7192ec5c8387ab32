// The table of fingerprints of encoded attacks confirmed earlier.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::obfuscation {

namespace nb = nanobind;

class LearnedTable {
 public:
  // The learned match for `text`, or None.
  nb::object lookup(nb::handle text) const;
};

}  // namespace vq::obfuscation
