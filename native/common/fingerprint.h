// SHA-256 fingerprints of host text and bytes: the host objects are read
// here, the hashing is sha256.h's.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "common/sha256.h"
#include "common/text.h"

namespace vq {

namespace nb = nanobind;

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a host `str`'s UTF-8, read from the string's own storage
// without a copy; TypeError for anything else. Long texts are hashed
// without the interpreter lock.
Sha256Digest text_sha256(nb::handle str, LoneSurrogate lone_surrogate,
                         Sha256Kernel kernel = best_sha256_kernel());

// text_fingerprint (sha256.h) of a host `str`, read in place: its first
// `digits` hexadecimal digits, at most 64.
std::string text_fingerprint(nb::handle str, size_t digits = 64);

}  // namespace vq
