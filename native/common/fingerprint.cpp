#include "common/fingerprint.h"

namespace vq {

namespace {

// Below this many bytes or code points a hash costs less than handing the
// interpreter lock to another thread and taking it back.
constexpr size_t kReleaseLockFrom = 1 << 16;

template <typename Hash>
Sha256Digest unlocked_if_long(size_t size, Hash&& hash) {
  if (size < kReleaseLockFrom) return hash();
  nb::gil_scoped_release unlocked;
  return hash();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return hex_digits(unlocked_if_long(bytes.size(), [&] { return sha256(bytes); }));
}

// The string is immutable and held by the caller, so its storage may be read
// with the lock released.
Sha256Digest text_sha256(nb::handle str, LoneSurrogate lone_surrogate, Sha256Kernel kernel) {
  PyObject* obj = str.ptr();
  if (!PyUnicode_Check(obj)) throw nb::type_error("expected str");
  const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
  const void* data = PyUnicode_DATA(obj);
  return unlocked_if_long(length, [&] {
    switch (PyUnicode_KIND(obj)) {
      case PyUnicode_1BYTE_KIND:
        if (PyUnicode_IS_ASCII(obj)) return sha256({static_cast<const char*>(data), length}, kernel);
        return sha256_utf8(static_cast<const Py_UCS1*>(data), length, lone_surrogate, kernel);
      case PyUnicode_2BYTE_KIND:
        return sha256_utf8(static_cast<const Py_UCS2*>(data), length, lone_surrogate, kernel);
      default:
        return sha256_utf8(static_cast<const Py_UCS4*>(data), length, lone_surrogate, kernel);
    }
  });
}

std::string text_fingerprint(nb::handle str) {
  return hex_digits(text_sha256(str, LoneSurrogate::kQuestionMark));
}

}  // namespace vq
