// Plain C++ tests of the tool-call learner's interpreter-free part, called
// directly: shingling and the MinHash slots over plain bytes. The digests
// are held to hashlib's by the Python tests, kernel by kernel.
#include <cstdint>
#include <string>
#include <vector>

#include "_engine/analyzers/call_contour_memory/minhash_slots.h"
#include "_engine/analyzers/call_contour_memory/shingles.h"
#include "check.h"

using vq::Text;
using vq::call_contour::kSlotStart;
using vq::call_contour::min_hash_slots;
using vq::call_contour::ShingleBytes;
using vq::call_contour::shingles_of;

VQ_TEST(shingles_are_tokens_then_runs_of_two_and_three) {
  const uint8_t latin[] = {'a', ' ', 'a', ' ', 'a'};
  VQ_CHECK(shingles_of(vq::StoredText(latin, 5)) == std::vector<Text>({U"a", U"a", U"a", U"a a", U"a a", U"a a a"}));
  // Any run of the host's white space splits, and ends give no empty token.
  const uint16_t wide[] = {' ', 'c', '=', 0x3000, 'n', 'c', '\t', '\n', '-', 'l', 0x2028};
  VQ_CHECK(shingles_of(vq::StoredText(wide, 11)) ==
           std::vector<Text>({U"c=", U"nc", U"-l", U"c= nc", U"nc -l", U"c= nc -l"}));
  const char32_t lone[] = {0xDC80, U' ', 0x1F600};
  VQ_CHECK(shingles_of(vq::StoredText(lone, 3)) == std::vector<Text>({Text(1, 0xDC80), U"\U0001F600",
                                                                      Text({0xDC80, U' ', 0x1F600})}));
  VQ_CHECK(shingles_of(vq::TextView(U" \t ")).empty());
}

VQ_TEST(six_tokens_give_fifteen_shingles) {
  VQ_CHECK(shingles_of(vq::TextView(U"cmd= nc -l < NUM >")).size() == 15);
}

VQ_TEST(every_text_counts_an_empty_one_too) {
  // Digests from hashlib.blake2b(text, digest_size=8, salt=slot as two bytes + 14 zeros).
  ShingleBytes texts;
  texts.add("");
  texts.add("a");
  VQ_CHECK(texts.size() == 2 && texts[0].empty() && texts[1] == "a");
  const std::vector<uint64_t> slots = min_hash_slots(texts, 4);
  VQ_CHECK(slots[0] == 0x2f42665b399ef840);  // "" has its top bit set here
  VQ_CHECK(slots[1] == 0x09869bc99ca23923);
  VQ_CHECK(slots[2] == 0x42dd6fefb1f62a30);
  VQ_CHECK(slots[3] == 0x4671c2cce6cc018d);  // the empty text's own digest
}

VQ_TEST(a_digest_with_its_top_bit_set_never_enters_a_slot) {
  ShingleBytes texts;
  texts.add("");  // slot 0: 0xb4b2797457a0a6e4
  VQ_CHECK(min_hash_slots(texts, 2) == std::vector<uint64_t>({kSlotStart, 0x6f8e452fd23c24e4}));
  VQ_CHECK(min_hash_slots(ShingleBytes(), 3) == std::vector<uint64_t>(3, kSlotStart));
  VQ_CHECK(min_hash_slots(texts, 0).empty());
}

VQ_TEST(digest_bytes_count_whole_blocks) {
  ShingleBytes texts;
  VQ_CHECK(texts.digest_bytes() == 0);
  texts.add("");
  texts.add(std::string(128, 'x'));
  texts.add(std::string(129, 'x'));
  VQ_CHECK(texts.digest_bytes() == 128 + 128 + 256);
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
