// SHA-256 fingerprints through the host's hashlib.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "common/text.h"

namespace vq {

namespace nb = nanobind;

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a text encoded as UTF-8 with "replace" (lone surrogates -> "?").
std::string text_fingerprint(TextView text);
std::string text_fingerprint(nb::handle str);

}  // namespace vq
