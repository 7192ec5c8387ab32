#include "common/sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vq {

namespace {

constexpr size_t kBlockBytes = 64;

using CompressFunction = void (*)(uint32_t* state, const uint8_t* blocks, size_t count);

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

uint32_t rotate_right(uint32_t x, int bits) { return (x >> bits) | (x << (32 - bits)); }

uint32_t load_big_endian(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void store_big_endian(uint32_t word, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(word >> (24 - 8 * i));
}

void compress_portable(uint32_t* state, const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += kBlockBytes) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_big_endian(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t sum1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
      const uint32_t choice = (e & f) ^ (~e & g);
      const uint32_t t1 = h + sum1 + choice + kRoundConstants[t] + w[t];
      const uint32_t sum0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + sum0 + majority;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  }
}

#if defined(__x86_64__)
// The SHA extensions keep the state in two vectors, ABEF and CDGH, and run
// two rounds per instruction on message words with their round constants
// added. The 64 rounds go in sixteen groups of four, group g on the message
// words 4g to 4g+3, kept in w[g % 4]: groups 0-3 are read from the block,
// each later one is made from the four before it (msg1 starts its sigma0
// term one group ahead, W[t-7] comes from the two groups before it, msg2
// adds the sigma1 term).
template <int Group>
[[gnu::target("sha,sse4.1"), gnu::always_inline]] inline void four_rounds(__m128i& abef, __m128i& cdgh,
                                                                          __m128i* w,
                                                                          const uint8_t* block) {
  const __m128i big_endian_words = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  constexpr int current = Group % 4, next = (Group + 1) % 4, previous = (Group + 3) % 4;
  if constexpr (Group < 4) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * Group));
    w[current] = _mm_shuffle_epi8(raw, big_endian_words);
  }
  __m128i words = _mm_add_epi32(
      w[current], _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * Group)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
  if constexpr (Group >= 3 && Group <= 14) {
    // w[next] holds msg1 of the group four back; add W[t-7] and the sigma1 term.
    w[next] = _mm_add_epi32(w[next], _mm_alignr_epi8(w[current], w[previous], 4));
    w[next] = _mm_sha256msg2_epu32(w[next], w[current]);
  }
  words = _mm_shuffle_epi32(words, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
  if constexpr (Group >= 1 && Group <= 12) w[previous] = _mm_sha256msg1_epu32(w[previous], w[current]);
}

template <int... Groups>
[[gnu::target("sha,sse4.1"), gnu::always_inline]] inline void all_rounds(
    __m128i& abef, __m128i& cdgh, const uint8_t* block, std::integer_sequence<int, Groups...>) {
  __m128i w[4];
  (four_rounds<Groups>(abef, cdgh, w, block), ...);
}

// The state stays in the instructions' own order from one block to the next.
[[gnu::target("sha,sse4.1")]] void compress_sha_ni(uint32_t* state, const uint8_t* blocks, size_t count) {
  __m128i abef = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  for (; count > 0; --count, blocks += kBlockBytes) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    all_rounds(abef, cdgh, blocks, std::make_integer_sequence<int, 16>());
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

bool has_sha_instructions() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSE4_1)) return false;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA);
}
#endif

// Where each kernel keeps state word a to h: the SHA instructions hold them
// as the vectors ABEF and CDGH, lowest lane first, so in the order F E B A
// H G D C.
constexpr int kPlainOrder[8] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr int kShaNiOrder[8] = {5, 4, 1, 0, 7, 6, 3, 2};

const int* state_order(Sha256Kernel kernel) {
  return kernel == Sha256Kernel::kShaNi ? kShaNiOrder : kPlainOrder;
}

CompressFunction compress_function(Sha256Kernel kernel) {
#if defined(__x86_64__)
  if (kernel == Sha256Kernel::kShaNi) return compress_sha_ni;
#endif
  return compress_portable;
}

}  // namespace

std::vector<Sha256Kernel> available_sha256_kernels() {
  std::vector<Sha256Kernel> kernels{Sha256Kernel::kPortable};
#if defined(__x86_64__)
  if (has_sha_instructions()) kernels.push_back(Sha256Kernel::kShaNi);
#endif
  return kernels;
}

Sha256Kernel best_sha256_kernel() {
  static const Sha256Kernel best = available_sha256_kernels().back();
  return best;
}

const char* kernel_name(Sha256Kernel kernel) {
  return kernel == Sha256Kernel::kShaNi ? "sha-ni" : "portable";
}

Sha256::Sha256(Sha256Kernel kernel) : kernel_(kernel), compress_(compress_function(kernel)) {
  const int* order = state_order(kernel);
  for (int i = 0; i < 8; ++i) state_[i] = kInitialState[order[i]];
}

void Sha256::update(const uint8_t* data, size_t size) {
  if (size == 0) return;
  total_bytes_ += size;
  if (pending_size_ > 0) {
    const size_t take = std::min(size, kBlockBytes - pending_size_);
    std::memcpy(pending_ + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    if (pending_size_ < kBlockBytes) return;
    compress_(state_, pending_, 1);
    pending_size_ = 0;
  }
  const size_t whole_blocks = size / kBlockBytes;
  if (whole_blocks > 0) compress_(state_, data, whole_blocks);
  pending_size_ = size % kBlockBytes;
  if (pending_size_ > 0) std::memcpy(pending_, data + whole_blocks * kBlockBytes, pending_size_);
}

// The message ends with the byte 0x80, zeros up to 8 bytes short of a block
// boundary, and its length in bits as a big-endian 64-bit number.
Sha256Digest Sha256::finish() {
  const uint64_t bits = total_bytes_ * 8;
  uint8_t tail[2 * kBlockBytes] = {};
  std::memcpy(tail, pending_, pending_size_);
  tail[pending_size_] = 0x80;
  const size_t tail_bytes = pending_size_ < kBlockBytes - 8 ? kBlockBytes : 2 * kBlockBytes;
  for (int i = 0; i < 8; ++i) tail[tail_bytes - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  compress_(state_, tail, tail_bytes / kBlockBytes);
  Sha256Digest digest;
  const int* order = state_order(kernel_);
  for (int i = 0; i < 8; ++i) store_big_endian(state_[i], digest.data() + 4 * order[i]);
  return digest;
}

Sha256Digest sha256(std::string_view bytes, Sha256Kernel kernel) {
  Sha256 hasher(kernel);
  hasher.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return hasher.finish();
}

namespace {

constexpr size_t kSegmentUnits = 64;
// The most encode_segment writes: 128 bytes of UTF-8 and 64 past them.
constexpr size_t kSegmentMostBytes = 2 * kSegmentUnits + kSegmentUnits;

// Bit k set when byte k of the 64 at `units` is above 0x7F.
uint64_t high_byte_map(const uint8_t* units) {
  uint64_t map = 0;
  for (size_t word = 0; word < kSegmentUnits / 8; ++word) {
    uint64_t eight;
    std::memcpy(&eight, units + 8 * word, sizeof eight);
    if constexpr (std::endian::native == std::endian::big) eight = __builtin_bswap64(eight);
    // Gathers the top bit of each byte into the top byte, byte 0's lowest.
    const uint64_t bits = ((eight & 0x8080808080808080ULL) >> 7) * 0x0102040810204080ULL >> 56;
    map |= bits << (8 * word);
  }
  return map;
}

// Writes the UTF-8 of 64 one-byte code points (Latin-1) at `out` and returns
// its length, 64 to 128 bytes; 64 more bytes must be readable after them, and
// it may write up to 64 bytes past its output. Runs of ASCII are copied 64
// bytes at a time and the bytes past each run overwritten by what follows,
// so the work grows with the number of characters above 0x7F, not with the
// length, and no branch depends on how long a run is.
size_t encode_segment(const uint8_t* units, uint8_t* out) {
  size_t written = 0;
  size_t from = 0;
  for (uint64_t high = high_byte_map(units); high != 0; high &= high - 1) {
    const size_t at = static_cast<size_t>(std::countr_zero(high));
    std::memcpy(out + written, units + from, kSegmentUnits);
    written += at - from;
    out[written] = static_cast<uint8_t>(0xC0 | (units[at] >> 6));
    out[written + 1] = static_cast<uint8_t>(0x80 | (units[at] & 0x3F));
    written += 2;
    from = at + 1;
  }
  std::memcpy(out + written, units + from, kSegmentUnits);
  return written + kSegmentUnits - from;
}

// Hashes the UTF-8 that the encoders write into its buffer. A block is
// compressed once the encoder has written a whole block past it: the
// compression waits on its own chain of results, and the encoding of the
// next bytes fills that time (measured: 10% faster than encoding everything
// first; compressing a block as soon as it is full gains nothing, as its
// wide loads then wait for the narrow stores that just wrote it).
class EncodingHash {
 public:
  // At most this many bytes are written per step.
  static constexpr size_t kMostPerStep = kSegmentMostBytes;

  explicit EncodingHash(Sha256Kernel kernel) : hasher_(kernel) {}

  uint8_t* next() { return buffer_ + used_; }

  void wrote(size_t bytes) {
    used_ += bytes;
    while (used_ - compressed_ >= 2 * kBlockBytes) {
      hasher_.update(buffer_ + compressed_, kBlockBytes);
      compressed_ += kBlockBytes;
    }
    if (used_ > sizeof buffer_ - kMostPerStep) {
      std::memmove(buffer_, buffer_ + compressed_, used_ - compressed_);
      used_ -= compressed_;
      compressed_ = 0;
    }
  }

  Sha256Digest finish() {
    hasher_.update(buffer_ + compressed_, used_ - compressed_);
    return hasher_.finish();
  }

 private:
  Sha256 hasher_;
  uint8_t buffer_[2048];
  size_t used_ = 0;
  size_t compressed_ = 0;
};

// The last, shorter stretch of one-byte code points, through the same
// segments: padded with ASCII zeros, whose bytes are then left out.
void encode_last_segments(const uint8_t* units, size_t count, EncodingHash& hash) {
  uint8_t padded[3 * kSegmentUnits] = {};
  std::memcpy(padded, units, count);
  for (size_t start = 0; start < count; start += kSegmentUnits) {
    const size_t padding = start + kSegmentUnits > count ? start + kSegmentUnits - count : 0;
    hash.wrote(encode_segment(padded + start, hash.next()) - padding);
  }
}

}  // namespace

template <typename CodeUnit>
Sha256Digest sha256_utf8(const CodeUnit* code_points, size_t count, LoneSurrogate lone_surrogate,
                         Sha256Kernel kernel) {
  EncodingHash hash(kernel);
  if constexpr (sizeof(CodeUnit) == 1) {
    // A segment reads 64 bytes past its own, so the last stretch of fewer
    // than two segments' code points goes through a padded copy.
    size_t start = 0;
    for (; start + 2 * kSegmentUnits <= count; start += kSegmentUnits) {
      hash.wrote(encode_segment(code_points + start, hash.next()));
    }
    encode_last_segments(code_points + start, count - start, hash);
  } else {
    constexpr size_t kPointsPerStep = EncodingHash::kMostPerStep / 4;
    for (size_t start = 0; start < count; start += kPointsPerStep) {
      uint8_t* out = hash.next();
      size_t written = 0;
      for (size_t i = start; i < std::min(count, start + kPointsPerStep); ++i) {
        written += encode_utf8(static_cast<char32_t>(code_points[i]), lone_surrogate, out + written);
      }
      hash.wrote(written);
    }
  }
  return hash.finish();
}

template Sha256Digest sha256_utf8(const uint8_t*, size_t, LoneSurrogate, Sha256Kernel);
template Sha256Digest sha256_utf8(const uint16_t*, size_t, LoneSurrogate, Sha256Kernel);
template Sha256Digest sha256_utf8(const char32_t*, size_t, LoneSurrogate, Sha256Kernel);

std::string hex_digits(const Sha256Digest& digest, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  digits = std::min(digits, 2 * digest.size());
  std::string hex(digits, '0');
  for (size_t i = 0; i < digits; ++i) {
    const uint8_t byte = digest[i / 2];
    hex[i] = kHex[i % 2 == 0 ? byte >> 4 : byte & 0x0F];
  }
  return hex;
}

std::string text_fingerprint(TextView text) {
  return hex_digits(sha256_utf8(text, LoneSurrogate::kQuestionMark));
}

}  // namespace vq
