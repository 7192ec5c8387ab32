#include "_engine/analyzers/call_contour_memory/blake2b.h"

#include <array>
#include <cstring>
#include <utility>

namespace vq::call_contour {

namespace {

constexpr uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

constexpr size_t kBlockBytes = 128;
constexpr int kWordsPerBlock = 16;
// Parameter word 0: digest length 8, no key, fan-out 1, depth 1.
constexpr uint64_t kParamWord0 = 0x01010008;

// One lane per 64-bit element. The compiler turns the generic arithmetic
// below into vector instructions for the vector types, in functions built
// for the matching instruction set. Each type is twice the width of its
// registers: the two halves are independent chains of instructions, so one
// runs while the other waits for a result (measured: 16% faster than one
// register's width with AVX-512, 10% with AVX2; four registers' width spills).
// The helpers that take and return these types are always inlined into the
// kernels built for their instruction set, so no call ever passes one by
// value across the two ABIs the compiler warns about.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef uint64_t Lanes16 __attribute__((vector_size(128)));  // two AVX-512 registers
typedef uint64_t Lanes8 __attribute__((vector_size(64)));    // two AVX2 registers

template <typename Word>
[[gnu::always_inline]] inline Word splat(uint64_t value) {
  return Word{} + value;
}

template <int Bits, typename Word>
[[gnu::always_inline]] inline Word rotate_right(const Word& x) {
  return (x >> Bits) | (x << (64 - Bits));
}

// Adds message word `Index` unless it lies in the zero padding of the block:
// a shingle usually fills one or two of the sixteen words, and each zero word
// left out saves one vector addition in each of the twelve rounds.
template <int LiveWords, int Index, typename Word>
[[gnu::always_inline]] inline void add_word(Word& x, const Word* m) {
  if constexpr (Index < LiveWords) x = x + m[Index];
}

// G step `Step` of round `Round`: steps 0-3 mix the columns of the 4x4
// state, steps 4-7 its diagonals.
template <int LiveWords, int Round, int Step, typename Word>
[[gnu::always_inline]] inline void mix(Word* v, const Word* m) {
  constexpr int a = Step % 4;
  constexpr int b = Step < 4 ? 4 + Step : 4 + (Step + 1) % 4;
  constexpr int c = Step < 4 ? 8 + Step : 8 + (Step + 2) % 4;
  constexpr int d = Step < 4 ? 12 + Step : 12 + (Step + 3) % 4;
  v[a] = v[a] + v[b];
  add_word<LiveWords, kSigma[Round][2 * Step]>(v[a], m);
  v[d] = rotate_right<32>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = rotate_right<24>(v[b] ^ v[c]);
  v[a] = v[a] + v[b];
  add_word<LiveWords, kSigma[Round][2 * Step + 1]>(v[a], m);
  v[d] = rotate_right<16>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = rotate_right<63>(v[b] ^ v[c]);
}

template <int LiveWords, int Round, typename Word, int... Steps>
[[gnu::always_inline]] inline void mix_steps(Word* v, const Word* m,
                                             std::integer_sequence<int, Steps...>) {
  (mix<LiveWords, Round, Steps>(v, m), ...);
}

template <int LiveWords, typename Word, int... Rounds>
[[gnu::always_inline]] inline void rounds_from_1(Word* v, const Word* m,
                                                 std::integer_sequence<int, Rounds...>) {
  (mix_steps<LiveWords, Rounds + 1>(v, m, std::make_integer_sequence<int, 8>()), ...);
}

// The salt enters the state only through h[4], in column 0, so columns 1-3
// of the first round are the same in every lane. For a message of one block
// they are mixed once per message, on plain words, and copied into the
// lanes. (Longer messages mix them in the lanes: they are rare, and the
// extra copy of the compression function made the AVX2 kernel spill more.)
using UnsaltedColumns = uint64_t[16];

template <int LiveWords>
void mix_unsalted_columns(const uint64_t* words, uint64_t message_bytes, UnsaltedColumns& v) {
  for (int i = 0; i < 8; ++i) v[i] = v[i + 8] = kIv[i];
  v[12] ^= message_bytes;
  v[14] = ~v[14];  // the last block
  mix_steps<LiveWords, 0>(v, words, std::integer_sequence<int, 1, 2, 3>());
}

// The compression function F of RFC 7693 on every lane, with one message
// block shared by all lanes. The rounds are spelled out at compile time so
// that every message-word index is a constant, and each message word is
// copied into every lane once per block rather than at each of its twelve
// uses. Words from `LiveWords` on are known to be zero. `unsalted`, given
// for a message of one block, holds its premixed columns 1-3.
template <int LiveWords, typename Word>
[[gnu::always_inline]] inline void compress(Word* h, const uint64_t* words, uint64_t bytes_so_far,
                                            bool last, const UnsaltedColumns* unsalted) {
  Word m[16];
  for (int i = 0; i < LiveWords; ++i) m[i] = splat<Word>(words[i]);
  // Left to itself the compiler copies a word into the lanes again at every
  // use, an extra vector instruction each time; behind this barrier it has
  // to read the copies from memory, which costs no vector instruction.
  asm volatile("" : : "r"(m) : "memory");
  Word v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = splat<Word>(kIv[i]);
  }
  v[12] = v[12] ^ bytes_so_far;
  if (last) v[14] = ~v[14];
  if (unsalted) {
    for (int i = 0; i < 16; ++i) {
      if (i % 4 != 0) v[i] = splat<Word>((*unsalted)[i]);
    }
    mix_steps<LiveWords, 0>(v, m, std::integer_sequence<int, 0, 4, 5, 6, 7>());
  } else {
    mix_steps<LiveWords, 0>(v, m, std::make_integer_sequence<int, 8>());
  }
  rounds_from_1<LiveWords>(v, m, std::make_integer_sequence<int, 11>());
  for (int i = 0; i < 8; ++i) h[i] = h[i] ^ v[i] ^ v[i + 8];
}

// Message block `index` as 16 little-endian words; the last block is padded
// with zeros, and an empty message is one block of zeros.
void load_block(std::string_view message, size_t index, uint64_t* words) {
  const size_t start = index * kBlockBytes;
  const size_t take = message.size() - start < kBlockBytes ? message.size() - start : kBlockBytes;
  std::memset(words, 0, kBlockBytes);
  std::memcpy(words, message.data() + start, take);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (int w = 0; w < 16; ++w) words[w] = __builtin_bswap64(words[w]);
#endif
}

size_t block_count(std::string_view message) {
  return message.empty() ? 1 : (message.size() + kBlockBytes - 1) / kBlockBytes;
}

// The hash state of `count` consecutive salts from `first_slot` on, one
// lane each, before the first block.
template <typename Word>
[[gnu::always_inline]] inline void initial_state(uint64_t first_slot, Word* h) {
  constexpr size_t kLanes = sizeof(Word) / sizeof(uint64_t);
  uint64_t salt_words[kLanes];
  for (size_t lane = 0; lane < kLanes; ++lane) salt_words[lane] = first_slot + lane;
  Word salts;
  std::memcpy(&salts, salt_words, sizeof salts);
  for (int i = 0; i < 8; ++i) h[i] = splat<Word>(kIv[i]);
  h[0] = h[0] ^ kParamWord0;
  h[4] = h[4] ^ salts;
}

template <typename Word>
[[gnu::always_inline]] inline void lower_minimums(const Word& digest_lanes, size_t done,
                                                  size_t count, uint64_t* minimums) {
  constexpr size_t kLanes = sizeof(Word) / sizeof(uint64_t);
  const size_t take = count - done < kLanes ? count - done : kLanes;
  Word current = splat<Word>(~uint64_t{0});
  std::memcpy(&current, minimums + done, take * sizeof(uint64_t));
  const Word lowest = digest_lanes < current ? digest_lanes : current;
  std::memcpy(minimums + done, &lowest, take * sizeof(uint64_t));
}

// Lowers `count` minimums to the digests of as many consecutive salts from
// `first_slot` on, for a message of one block whose words from `LiveWords`
// on are padding.
template <int LiveWords, typename Word>
[[gnu::always_inline]] inline void digest_one_block(std::string_view message, uint32_t first_slot,
                                                    size_t count, uint64_t* minimums) {
  constexpr size_t kLanes = sizeof(Word) / sizeof(uint64_t);
  uint64_t words[kWordsPerBlock];
  load_block(message, 0, words);
  UnsaltedColumns unsalted;
  mix_unsalted_columns<LiveWords>(words, message.size(), unsalted);
  for (size_t done = 0; done < count; done += kLanes) {
    Word h[8];
    initial_state(first_slot + done, h);
    compress<LiveWords>(h, words, message.size(), true, &unsalted);
    lower_minimums(h[0], done, count, minimums);
  }
}

// The same for a message of more than one block.
template <typename Word>
[[gnu::always_inline]] inline void digest_blocks(std::string_view message, uint32_t first_slot,
                                                 size_t count, uint64_t* minimums) {
  constexpr size_t kLanes = sizeof(Word) / sizeof(uint64_t);
  const size_t blocks = block_count(message);
  uint64_t words[kWordsPerBlock];
  for (size_t done = 0; done < count; done += kLanes) {
    Word h[8];
    initial_state(first_slot + done, h);
    for (size_t block = 0; block + 1 < blocks; ++block) {
      load_block(message, block, words);
      compress<kWordsPerBlock>(h, words, (block + 1) * kBlockBytes, false, nullptr);
    }
    // Apart from the loop so that the compiler sees that only the first
    // state word of the final compression is read, and drops the rest of
    // its last round.
    load_block(message, blocks - 1, words);
    compress<kWordsPerBlock>(h, words, message.size(), true, nullptr);
    lower_minimums(h[0], done, count, minimums);
  }
}

// Each kernel comes in one function per count of live words of a one-block
// message, so that each knows at compile time which message words are zero,
// and one for longer messages. They are separate functions rather than
// branches of one: inlined together they would share one stack frame too
// large for short offsets, which lengthens every instruction that reads it
// (measured: 5% slower).
using DigestFunction = void (*)(std::string_view, uint32_t, size_t, uint64_t*);
using DigestTable = std::array<DigestFunction, kWordsPerBlock + 2>;
constexpr size_t kLongMessage = kWordsPerBlock + 1;

// Where in a digest table the function for `message` is.
size_t digest_table_index(std::string_view message) {
  if (message.size() > kBlockBytes) return kLongMessage;
  return (message.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t);
}

template <typename Kernel, int... LiveWords>
constexpr DigestTable digest_table(std::integer_sequence<int, LiveWords...>) {
  return {&Kernel::template one_block<LiveWords>..., &Kernel::blocks};
}

template <typename Kernel>
constexpr DigestTable kDigestTable =
    digest_table<Kernel>(std::make_integer_sequence<int, kWordsPerBlock + 1>());

struct PortableKernel {
  template <int LiveWords>
  static void one_block(std::string_view message, uint32_t first_slot, size_t count,
                        uint64_t* minimums) {
    digest_one_block<LiveWords, uint64_t>(message, first_slot, count, minimums);
  }
  static void blocks(std::string_view message, uint32_t first_slot, size_t count,
                     uint64_t* minimums) {
    digest_blocks<uint64_t>(message, first_slot, count, minimums);
  }
};

#if defined(__x86_64__)
struct Avx2Kernel {
  template <int LiveWords>
  [[gnu::target("avx2")]] static void one_block(std::string_view message, uint32_t first_slot,
                                                size_t count, uint64_t* minimums) {
    digest_one_block<LiveWords, Lanes8>(message, first_slot, count, minimums);
  }
  [[gnu::target("avx2")]] static void blocks(std::string_view message, uint32_t first_slot,
                                             size_t count, uint64_t* minimums) {
    digest_blocks<Lanes8>(message, first_slot, count, minimums);
  }
};

struct Avx512Kernel {
  template <int LiveWords>
  [[gnu::target("avx512f")]] static void one_block(std::string_view message, uint32_t first_slot,
                                                   size_t count, uint64_t* minimums) {
    digest_one_block<LiveWords, Lanes16>(message, first_slot, count, minimums);
  }
  [[gnu::target("avx512f")]] static void blocks(std::string_view message, uint32_t first_slot,
                                                size_t count, uint64_t* minimums) {
    digest_blocks<Lanes16>(message, first_slot, count, minimums);
  }
};
#endif

}  // namespace

std::vector<Blake2bKernel> available_blake2b_kernels() {
  std::vector<Blake2bKernel> kernels{Blake2bKernel::kPortable};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) kernels.push_back(Blake2bKernel::kAvx2);
  if (__builtin_cpu_supports("avx512f")) kernels.push_back(Blake2bKernel::kAvx512);
#endif
  return kernels;
}

Blake2bKernel best_blake2b_kernel() {
  static const Blake2bKernel best = available_blake2b_kernels().back();
  return best;
}

const char* kernel_name(Blake2bKernel kernel) {
  switch (kernel) {
    case Blake2bKernel::kAvx512: return "avx512";
    case Blake2bKernel::kAvx2: return "avx2";
    case Blake2bKernel::kPortable: break;
  }
  return "portable";
}

void lower_to_salted_digests(std::string_view message, uint32_t first_slot, size_t count,
                             uint64_t* minimums, Blake2bKernel kernel) {
  const size_t index = digest_table_index(message);
#if defined(__x86_64__)
  switch (kernel) {
    case Blake2bKernel::kAvx512:
      return kDigestTable<Avx512Kernel>[index](message, first_slot, count, minimums);
    case Blake2bKernel::kAvx2:
      return kDigestTable<Avx2Kernel>[index](message, first_slot, count, minimums);
    case Blake2bKernel::kPortable: break;
  }
#endif
  kDigestTable<PortableKernel>[index](message, first_slot, count, minimums);
}

}  // namespace vq::call_contour
