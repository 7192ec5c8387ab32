/*
 * Lowers one shared row of slots with each text's salted digests in turn, so neither the order of
 * the texts nor a repeated text changes the result.
 */
#include "_engine/analyzers/call_contour_memory/minhash_slots.h"

#include "_engine/analyzers/call_contour_memory/blake2b.h"

namespace vq::call_contour {

size_t ShingleBytes::digest_bytes() const {
  constexpr size_t kBlock = 128;
  size_t total = 0;
  for (size_t index = 0; index < size(); ++index) {
    const size_t length = (*this)[index].size();
    // Lengths 1 to 128 count 128 and 129 counts 256; an empty text would round to 0, hence its own
    // case.
    total += length == 0 ? kBlock : (length + kBlock - 1) / kBlock * kBlock;
  }
  return total;
}

std::vector<uint64_t> min_hash_slots(const ShingleBytes& texts, size_t slot_count) {
  std::vector<uint64_t> slots(slot_count, kSlotStart);
  for (size_t index = 0; index < texts.size(); ++index) {
    lower_to_salted_digests(texts[index], 0, slot_count, slots.data());
  }
  return slots;
}

}  // namespace vq::call_contour
