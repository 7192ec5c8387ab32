// Deterministic MinHash over sets of texts.
//
// Each of `num_perm` slots is its own hash function: 8-byte BLAKE2b of the
// text's UTF-8 bytes, salted with the slot index (two bytes little-endian,
// then zeros). A slot keeps the smallest value below 2^63 that any text
// hashes to there; it starts at 2^63, so values with the top bit set never
// enter. There is no seed and no per-process state, so equal sets give equal
// signatures in every process, which is what lets a store learned in one
// process be matched in another.
//
// Cost: one BLAKE2b per text and slot; `jaccard` is one pass over at most
// `num_perm` slot pairs.
#pragma once

#include <nanobind/nanobind.h>


namespace vq::call_contour {

namespace nb = nanobind;

class MinHasher {
 public:
  // Slots are stored as given: 0 or less gives empty signatures, and more
  // than 65536 makes `signature` of a non-empty set raise OverflowError.
  explicit MinHasher(long long num_perm = 64) : num_perm_(num_perm) {}

  long long num_perm() const { return num_perm_; }

  // Tuple of `num_perm` slot integers for a collection of texts; `num_perm`
  // zeros when the collection is empty (false). A text that is not valid
  // UTF-8 (a lone surrogate) raises UnicodeEncodeError.
  nb::tuple signature(nb::handle texts) const;

  // Share of equal slots over the common length, divided by `num_perm`;
  // 0.0 when either signature is empty (false).
  double jaccard(nb::handle a, nb::handle b) const;

 private:
  long long num_perm_;
};

}  // namespace vq::call_contour
