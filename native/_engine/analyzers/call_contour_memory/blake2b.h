// Salted 8-byte BLAKE2b, many salts of one message at a time.
//
// A MinHash slot is BLAKE2b (RFC 7693) of one shingle with an 8-byte digest,
// no key, no personalisation and the slot index as salt (two bytes
// little-endian, then 14 zero bytes). The slots of one shingle therefore hash
// the same message blocks and differ only in one word of the initial state,
// so they run side by side in the lanes of the processor's vector registers:
// sixteen per pass with AVX-512, eight with AVX2 (four for messages of more
// than two words), one at a time on the portable path. Every kernel gives the same digests as hashlib.blake2b(message,
// digest_size=8, salt=...); the kernel is chosen once, at first use, from
// the instructions the running processor has.
//
// Pure C++: safe without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vq::call_contour {

enum class Blake2bKernel { kPortable, kAvx2, kAvx512 };

// The kernels this processor can run, portable first, widest last.
std::vector<Blake2bKernel> available_blake2b_kernels();

// The widest available kernel; the one `lower_to_salted_digests` uses by
// default.
Blake2bKernel best_blake2b_kernel();

const char* kernel_name(Blake2bKernel kernel);

// Lowers minimums[k] to the 8-byte digest of `message` salted with slot
// index first_slot + k, read as a little-endian integer, where that is
// smaller, for k < count: the MinHash update, done in the vector lanes. The
// salt is the index in little-endian order padded with zeros to 16 bytes,
// which below 65536 is the MinHash salt. `kernel` must be one of the
// available ones.
void lower_to_salted_digests(std::string_view message, uint32_t first_slot, size_t count,
                             uint64_t* minimums, Blake2bKernel kernel = best_blake2b_kernel());

}  // namespace vq::call_contour
