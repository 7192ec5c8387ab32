#include "_engine/analyzers/call_contour_memory/blake2b.h"

#include <cstring>
#include <utility>

namespace vq::call_contour {

namespace {

constexpr uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

constexpr int kRounds = 12;
constexpr uint8_t kSigma[kRounds][16] = {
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
// for the matching instruction set. The kernels for short messages work two
// registers wide: the two halves are independent chains of instructions, so
// one runs while the other waits for a result (measured: 16% faster than one
// register's width with AVX-512, 10% with AVX2; four registers' width
// spills). The AVX2 kernel for longer messages is one register wide: its
// round loop keeps the whole state in the sixteen registers from one round
// to the next, which at two registers' width spills (measured: 1.7 times
// the time).
// The helpers that take and return these types are always inlined into the
// kernels built for their instruction set, so no call ever passes one by
// value across the two ABIs the compiler warns about.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef uint64_t Lanes16 __attribute__((vector_size(128)));  // two AVX-512 registers
typedef uint64_t Lanes8 __attribute__((vector_size(64)));    // two AVX2 registers
typedef uint64_t Lanes4 __attribute__((vector_size(32)));    // one AVX2 register

template <typename Word>
[[gnu::always_inline]] inline Word splat(uint64_t value) {
  return Word{} + value;
}

template <int Bits, typename Word>
[[gnu::always_inline]] inline Word rotate_right(const Word& x) {
  return (x >> Bits) | (x << (64 - Bits));
}

// A message word known to lie in the zero padding of the block. Adding it
// is nothing: a shingle usually fills one or two of the sixteen words, and
// each zero word left out saves one vector addition in each of the twelve
// rounds.
struct ZeroWord {};

template <typename Word, typename MessageWord>
[[gnu::always_inline]] inline void add_word(Word& x, const MessageWord& word) {
  x = x + word;
}

template <typename Word>
[[gnu::always_inline]] inline void add_word(Word&, ZeroWord) {}

// G step `Step` with the two message words `x` and `y` that the round gives
// it: steps 0-3 mix the columns of the 4x4 state, steps 4-7 its diagonals.
template <int Step, typename Word, typename X, typename Y>
[[gnu::always_inline]] inline void mix(Word* v, const X& x, const Y& y) {
  constexpr int a = Step % 4;
  constexpr int b = Step < 4 ? 4 + Step : 4 + (Step + 1) % 4;
  constexpr int c = Step < 4 ? 8 + Step : 8 + (Step + 2) % 4;
  constexpr int d = Step < 4 ? 12 + Step : 12 + (Step + 3) % 4;
  v[a] = v[a] + v[b];
  add_word(v[a], x);
  v[d] = rotate_right<32>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = rotate_right<24>(v[b] ^ v[c]);
  v[a] = v[a] + v[b];
  add_word(v[a], y);
  v[d] = rotate_right<16>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = rotate_right<63>(v[b] ^ v[c]);
}

// One round of any message: `sigma` is the round's order of the words,
// each copied into the lanes where it is added.
template <typename Word, int... Steps>
[[gnu::always_inline]] inline void mix_round(Word* v, const uint64_t* words, const uint8_t* sigma,
                                             std::integer_sequence<int, Steps...>) {
  (mix<Steps>(v, words[sigma[2 * Steps]], words[sigma[2 * Steps + 1]]), ...);
}

// Message word `Index` of a block whose words from `LiveWords` on are zero.
template <int LiveWords, int Index, typename Word>
[[gnu::always_inline]] inline decltype(auto) live_word(const Word* m) {
  if constexpr (Index < LiveWords) {
    return (m[Index]);
  } else {
    return ZeroWord{};
  }
}

// The steps `Steps` of round `Round` of a short message, the zero words left out.
template <int LiveWords, int Round, typename Word, int... Steps>
[[gnu::always_inline]] inline void mix_short_round(Word* v, const Word* m,
                                                   std::integer_sequence<int, Steps...>) {
  (mix<Steps>(v, live_word<LiveWords, kSigma[Round][2 * Steps]>(m),
              live_word<LiveWords, kSigma[Round][2 * Steps + 1]>(m)),
   ...);
}

template <int LiveWords, typename Word, int... Rounds>
[[gnu::always_inline]] inline void mix_short_rounds_from_1(Word* v, const Word* m,
                                                           std::integer_sequence<int, Rounds...>) {
  (mix_short_round<LiveWords, Rounds + 1>(v, m, std::make_integer_sequence<int, 8>()), ...);
}

// The state before the first round of the last block of a message of
// `message_bytes` bytes, from the chained state `h`.
template <typename Word>
[[gnu::always_inline]] inline void start_final_block(const Word* h, uint64_t message_bytes, Word* v) {
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = splat<Word>(kIv[i]);
  }
  v[12] = v[12] ^ message_bytes;
  v[14] = ~v[14];
}

// Each message word copied into every lane once per block rather than at
// each of its twelve uses. Left to itself the compiler copies a word into
// the lanes again at every use, an extra vector instruction each time;
// behind the barrier it has to read the copies from memory, which costs no
// vector instruction.
template <int Count, typename Word>
[[gnu::always_inline]] inline void splat_words(const uint64_t* words, Word* m) {
  for (int i = 0; i < Count; ++i) m[i] = splat<Word>(words[i]);
  asm volatile("" : : "r"(m) : "memory");
}

// The compression function F of RFC 7693 on every lane, with one message
// block shared by all lanes. The rounds run in a loop: spelled out, with the
// message-word indices constant, they were no faster on blocks of three or
// more live words (measured), at over three times the code.
template <typename Word>
[[gnu::always_inline]] inline void compress(Word* h, const uint64_t* words, uint64_t bytes_so_far,
                                            bool last) {
  Word v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = splat<Word>(kIv[i]);
  }
  v[12] = v[12] ^ bytes_so_far;
  if (last) v[14] = ~v[14];
  for (int round = 0; round < kRounds; ++round) {
    mix_round(v, words, kSigma[round], std::make_integer_sequence<int, 8>());
  }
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
// `first_slot` on, for a message of at most `LiveWords` words, which is
// nearly every shingle. The rounds are spelled out so that the zero words
// drop out and the compiler drops the part of the last round that the first
// digest word does not need (measured: a third less time than the round loop
// on a one-word message). The parameters
// and the salt enter the state only through h[0] and h[4], in column 0, so
// columns 1-3 of the first round are the same in every lane: they are mixed
// once per message, on plain words, and copied into the lanes.
template <int LiveWords, typename Word>
[[gnu::always_inline]] inline void digest_short(std::string_view message, uint32_t first_slot,
                                                size_t count, uint64_t* minimums) {
  constexpr size_t kLanes = sizeof(Word) / sizeof(uint64_t);
  uint64_t words[kWordsPerBlock];
  load_block(message, 0, words);
  uint64_t unsalted[16];
  start_final_block(kIv, message.size(), unsalted);
  mix_short_round<LiveWords, 0>(unsalted, words, std::integer_sequence<int, 1, 2, 3>());
  for (size_t done = 0; done < count; done += kLanes) {
    Word m[LiveWords];
    splat_words<LiveWords>(words, m);
    Word h[8];
    initial_state(first_slot + done, h);
    Word v[16];
    start_final_block(h, message.size(), v);
    for (int i = 0; i < 16; ++i) {
      if (i % 4 != 0) v[i] = splat<Word>(unsalted[i]);
    }
    mix_short_round<LiveWords, 0>(v, m, std::integer_sequence<int, 0, 4, 5, 6, 7>());
    mix_short_rounds_from_1<LiveWords>(v, m, std::make_integer_sequence<int, kRounds - 1>());
    lower_minimums(h[0] ^ v[0] ^ v[8], done, count, minimums);
  }
}

// The same for a message of any length.
template <typename Word>
[[gnu::always_inline]] inline void digest_any(std::string_view message, uint32_t first_slot,
                                              size_t count, uint64_t* minimums) {
  constexpr size_t kLanes = sizeof(Word) / sizeof(uint64_t);
  const size_t blocks = block_count(message);
  uint64_t words[kWordsPerBlock];
  for (size_t done = 0; done < count; done += kLanes) {
    Word h[8];
    initial_state(first_slot + done, h);
    for (size_t block = 0; block < blocks; ++block) {
      load_block(message, block, words);
      const bool last = block + 1 == blocks;
      compress(h, words, last ? message.size() : (block + 1) * kBlockBytes, last);
    }
    lower_minimums(h[0], done, count, minimums);
  }
}

// Each kernel has three functions: for messages of at most one word, at most
// two words, and any length. They are separate functions rather than branches of
// one: inlined together they would share one stack frame too large for short
// offsets, which lengthens every instruction that reads it (measured: 5%
// slower).
using DigestFunction = void (*)(std::string_view, uint32_t, size_t, uint64_t*);
struct DigestFunctions {
  DigestFunction one_word, two_words, any;
};

DigestFunction digest_function(const DigestFunctions& kernel, std::string_view message) {
  if (message.size() <= sizeof(uint64_t)) return kernel.one_word;
  if (message.size() <= 2 * sizeof(uint64_t)) return kernel.two_words;
  return kernel.any;
}

struct PortableKernel {
  template <int LiveWords>
  static void short_message(std::string_view message, uint32_t first_slot, size_t count,
                            uint64_t* minimums) {
    digest_short<LiveWords, uint64_t>(message, first_slot, count, minimums);
  }
  static void any_message(std::string_view message, uint32_t first_slot, size_t count,
                          uint64_t* minimums) {
    digest_any<uint64_t>(message, first_slot, count, minimums);
  }
};

#if defined(__x86_64__)
struct Avx2Kernel {
  template <int LiveWords>
  [[gnu::target("avx2")]] static void short_message(std::string_view message, uint32_t first_slot,
                                                    size_t count, uint64_t* minimums) {
    digest_short<LiveWords, Lanes8>(message, first_slot, count, minimums);
  }
  [[gnu::target("avx2")]] static void any_message(std::string_view message, uint32_t first_slot,
                                                  size_t count, uint64_t* minimums) {
    digest_any<Lanes4>(message, first_slot, count, minimums);
  }
};

struct Avx512Kernel {
  template <int LiveWords>
  [[gnu::target("avx512f")]] static void short_message(std::string_view message,
                                                       uint32_t first_slot, size_t count,
                                                       uint64_t* minimums) {
    digest_short<LiveWords, Lanes16>(message, first_slot, count, minimums);
  }
  [[gnu::target("avx512f")]] static void any_message(std::string_view message,
                                                     uint32_t first_slot, size_t count,
                                                     uint64_t* minimums) {
    digest_any<Lanes16>(message, first_slot, count, minimums);
  }
};
#endif

template <typename Kernel>
constexpr DigestFunctions kDigestFunctions = {&Kernel::template short_message<1>,
                                              &Kernel::template short_message<2>,
                                              &Kernel::any_message};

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
  const DigestFunctions* functions = &kDigestFunctions<PortableKernel>;
#if defined(__x86_64__)
  if (kernel == Blake2bKernel::kAvx512) functions = &kDigestFunctions<Avx512Kernel>;
  if (kernel == Blake2bKernel::kAvx2) functions = &kDigestFunctions<Avx2Kernel>;
#endif
  digest_function(*functions, message)(message, first_slot, count, minimums);
}

}  // namespace vq::call_contour
