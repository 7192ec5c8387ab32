// SHA-256 (FIPS 180-4) without the interpreter: of bytes, and of text as
// UTF-8, encoded on its way into the hash rather than into a copy.
//
// Fingerprints are SHA-256 of a text's UTF-8 and sit on the path of every
// call that takes one; through the host's hashlib the encoded copy, the call
// and the hexadecimal text cost more than the rest of a cached answer. Blocks
// are compressed with the processor's SHA instructions where it has them
// (asked once, at first use, through cpuid) and portably otherwise; every
// kernel gives the digests of hashlib.sha256.
//
// Cost: one pass over the input, no allocation. Pure C++: safe without the
// interpreter lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_view.h"
#include "common/utf8.h"

namespace vq {

using Sha256Digest = std::array<uint8_t, 32>;

enum class Sha256Kernel { kPortable, kShaNi };

// The kernels this processor can run, portable first, fastest last.
std::vector<Sha256Kernel> available_sha256_kernels();

// The fastest available kernel; the one every hash uses unless told otherwise.
Sha256Kernel best_sha256_kernel();

const char* kernel_name(Sha256Kernel kernel);

// Incremental SHA-256: `update` any number of times, then `finish` once.
class Sha256 {
 public:
  explicit Sha256(Sha256Kernel kernel = best_sha256_kernel());

  void update(const uint8_t* data, size_t size);
  Sha256Digest finish();

 private:
  using CompressFunction = void (*)(uint32_t* state, const uint8_t* blocks, size_t count);

  Sha256Kernel kernel_;
  CompressFunction compress_;
  uint32_t state_[8];  // in the order the kernel keeps it
  uint8_t pending_[64];  // the start of a block that has not been filled yet
  size_t pending_size_ = 0;
  uint64_t total_bytes_ = 0;
};

Sha256Digest sha256(std::string_view bytes, Sha256Kernel kernel = best_sha256_kernel());

// SHA-256 of the UTF-8 of `count` code points stored one per `CodeUnit`:
// uint8_t, uint16_t or char32_t (the host's three string storages, as
// StoredText::visit hands them over); lone surrogates as `lone_surrogate`
// says (utf8.h).
template <typename CodeUnit>
Sha256Digest sha256_utf8(const CodeUnit* code_points, size_t count, LoneSurrogate lone_surrogate,
                         Sha256Kernel kernel = best_sha256_kernel());

inline Sha256Digest sha256_utf8(TextView text, LoneSurrogate lone_surrogate) {
  return sha256_utf8(text.data(), text.size(), lone_surrogate);
}

// The first `digits` lower-case hexadecimal digits of `digest`, at most 64.
std::string hex_digits(const Sha256Digest& digest, size_t digits = 64);

// Lower-case hexadecimal SHA-256 of a text as UTF-8 with "replace" (lone
// surrogates as "?"), the fingerprint of a text that the modules store.
std::string text_fingerprint(TextView text);

}  // namespace vq
