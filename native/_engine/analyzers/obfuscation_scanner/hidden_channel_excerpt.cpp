#include "_engine/analyzers/obfuscation_scanner/hidden_channel_excerpt.h"

#include <algorithm>

#include "_engine/analyzers/obfuscation_scanner/text_measures.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kExcerptLength = 200;

}  // namespace

OriginalExcerpt original_excerpt(const ScanInput& input) {
  const size_t length = std::min(input.text.size(), kExcerptLength);
  PyObject* prefix = PyUnicode_Substring(input.str.ptr(), 0, static_cast<Py_ssize_t>(length));
  if (prefix == nullptr) throw nb::python_error();
  return {nb::steal<nb::str>(prefix),
          nb::str(sha256_hex_of(input.text.substr(0, length)).c_str())};
}

}  // namespace vq::obfuscation
