// The MinHash slots of a set of texts given as bytes, in plain C++.
//
// Slot k of a signature is the smallest 8-byte BLAKE2b digest, salted with k
// (blake2b.h), of any text of the set, among the digests below 2^63: every
// slot starts at 2^63, so a digest with its top bit set never enters, and a
// slot keeps 2^63 when every text's digest there has it set. The host reads
// its texts into one ShingleBytes (minhash.cpp) and this part, which touches
// no host object, may then run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::call_contour {

inline constexpr uint64_t kSlotStart = uint64_t{1} << 63;
// What the two salt bytes can tell apart.
inline constexpr size_t kSaltedSlots = 65536;

// The texts of one signature, one after another in one buffer.
class ShingleBytes {
 public:
  void add(std::string_view bytes) {
    bytes_.append(bytes);
    ends_.push_back(bytes_.size());
  }

  size_t size() const { return ends_.size(); }

  std::string_view operator[](size_t index) const {
    const size_t start = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(start, ends_[index] - start);
  }

  // The bytes one digest of every text reads: BLAKE2b compresses whole
  // 128-byte blocks, at least one, so each text counts its length rounded
  // up to a block, an empty text one block. The measure of a signature's
  // work for the interpreter lock's release (common/unlocked.h).
  size_t digest_bytes() const;

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

// The `slot_count` slots of the set; `slot_count` at most kSaltedSlots.
std::vector<uint64_t> min_hash_slots(const ShingleBytes& texts, size_t slot_count);

}  // namespace vq::call_contour
