#include "common/text.h"

#include <algorithm>

#include "common/host_ops.h"

namespace vq {

Text to_text(nb::handle str) {
  PyObject* obj = str.ptr();
  if (!PyUnicode_Check(obj)) {
    throw nb::type_error("expected str");
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(obj);
  const void* data = PyUnicode_DATA(obj);
  const int kind = PyUnicode_KIND(obj);
  Text out(static_cast<size_t>(length), U'\0');
  for (Py_ssize_t i = 0; i < length; ++i) {
    out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
  }
  return out;
}

nb::str from_text(TextView text) {
  PyObject* obj = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                            static_cast<Py_ssize_t>(text.size()));
  if (obj == nullptr) {
    throw nb::python_error();
  }
  return nb::steal<nb::str>(obj);
}

nb::str from_ascii(std::string_view ascii) {
  return nb::str(ascii.data(), ascii.size());
}

nb::str substring(nb::handle str, size_t start, size_t end) {
  if (!PyUnicode_Check(str.ptr())) {
    throw nb::type_error("expected str");
  }
  const auto position = [](size_t index) {
    return static_cast<Py_ssize_t>(std::min<size_t>(index, PY_SSIZE_T_MAX));
  };
  return steal_or_raise<nb::str>(PyUnicode_Substring(str.ptr(), position(start), position(end)));
}

Text decode_utf8_replace(std::string_view bytes) {
  PyObject* obj = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                       "replace");
  if (obj == nullptr) {
    throw nb::python_error();
  }
  return to_text(nb::steal(obj));
}

}  // namespace vq
