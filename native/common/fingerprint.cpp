#include "common/fingerprint.h"

#include "common/unlocked.h"

namespace vq {

std::string sha256_hex(std::string_view bytes) {
  return hex_digits(unlocked_if_long(bytes.size(), [&] { return sha256(bytes); }));
}

// The string is immutable and held by the caller, so its storage may be read
// with the lock released.
Sha256Digest text_sha256(nb::handle str, LoneSurrogate lone_surrogate, Sha256Kernel kernel) {
  const StoredText text = stored_text(str);
  // An ASCII str's storage is its UTF-8 already.
  const bool ascii = PyUnicode_IS_ASCII(str.ptr());
  return unlocked_if_long(text.size(), [&] {
    return text.visit([&](const auto* units, size_t length) {
      if constexpr (sizeof(*units) == 1) {
        if (ascii) return sha256({reinterpret_cast<const char*>(units), length}, kernel);
      }
      return sha256_utf8(units, length, lone_surrogate, kernel);
    });
  });
}

std::string text_fingerprint(nb::handle str, size_t digits) {
  return hex_digits(text_sha256(str, LoneSurrogate::kQuestionMark), digits);
}

}  // namespace vq
