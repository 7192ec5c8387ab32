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

std::string encode_utf8_replace(TextView text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back('?');
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

Text decode_utf8_replace(std::string_view bytes) {
  PyObject* obj = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                       "replace");
  if (obj == nullptr) {
    throw nb::python_error();
  }
  return to_text(nb::steal(obj));
}

bool is_space(char32_t c) {
  return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

TextView strip(TextView text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace vq
