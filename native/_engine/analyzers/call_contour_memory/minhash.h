// Deterministic MinHash over sets of texts.
//
// Each of `num_perm` slots is its own hash function: 8-byte BLAKE2b of the
// text's UTF-8 bytes, salted with the slot index (two bytes little-endian,
// then zeros). A lone surrogate is encoded as its own three bytes, as the
// host's "surrogatepass" handler writes it, so every host string hashes;
// text without lone surrogates encodes as strict UTF-8 does. A slot keeps the smallest value below 2^63 that any text
// hashes to there; it starts at 2^63, so values with the top bit set never
// enter. There is no seed and no per-process state, so equal sets give equal
// signatures in every process, which is what lets a store learned in one
// process be matched in another.
//
// Cost: one BLAKE2b per text and slot, many slots per vector pass where the
// processor allows (blake2b.h); the texts are read into plain bytes first
// and hashed in plain C++ (minhash_slots.h), a large set without the
// interpreter lock. `jaccard` is one pass over at most `num_perm` slot pairs.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace vq::call_contour {

namespace nb = nanobind;

class MinHasher {
 public:
  // Slots are stored as given: 0 or less gives empty signatures, and more
  // than 65536 makes `signature` of a non-empty set raise OverflowError.
  explicit MinHasher(long long num_perm = 64) : num_perm_(num_perm) {}

  long long num_perm() const { return num_perm_; }

  // Tuple of `num_perm` slot integers for a collection of texts; `num_perm`
  // zeros when the collection is empty (false). An element that is not a
  // str is hashed as the bytes of its encode("utf-8", "surrogatepass").
  nb::tuple signature(nb::handle texts) const;

  // Share of equal slots over the common length, divided by `num_perm`;
  // 0.0 when either signature is empty (false).
  double jaccard(nb::handle a, nb::handle b) const;

 private:
  long long num_perm_;
};

// The 8-byte salted digests of `data` for slots first_slot .. first_slot +
// count - 1 from the kernel named `kernel` ("portable", "avx2", "avx512"),
// as a list of ints; ValueError for a kernel this processor cannot run.
// Lets tests hold every kernel to hashlib.
nb::list salted_blake2b(nb::bytes data, uint32_t first_slot, size_t count, const char* kernel);

// Names of the kernels this processor can run, the one in use last.
nb::list blake2b_kernels();

}  // namespace vq::call_contour
