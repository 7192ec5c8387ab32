/*
 * Moves text between host strings and code points. Reading goes through stored_text, which checks
 * the type and picks the storage width; to_text copies from that view and is_blank_value scans it
 * in place. Every function here works on host objects, so the caller must hold the interpreter
 * lock.
 */
#include "common/text.h"

#include <algorithm>

#include "common/host_ops.h"

namespace vq {

StoredText stored_text(nb::handle str) {
  PyObject* obj = str.ptr();
  // Must come first: the PyUnicode macros below read the object's layout without checking its
  // type.
  if (!PyUnicode_Check(obj)) raise_error(PyExc_TypeError, "expected str");
  const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
  const void* data = PyUnicode_DATA(obj);
  switch (PyUnicode_KIND(obj)) {
    case PyUnicode_1BYTE_KIND:
      return StoredText(static_cast<const Py_UCS1*>(data), length);
    case PyUnicode_2BYTE_KIND:
      return StoredText(static_cast<const Py_UCS2*>(data), length);
    default:
      // The host's 4-byte units are code points, as char32_t holds them.
      return StoredText(static_cast<const char32_t*>(data), length);
  }
}

Text to_text(nb::handle str) {
  return stored_text(str).visit([](const auto* units, size_t length) { return Text(units, units + length); });
}

nb::str from_text(TextView text) {
  // The host picks the narrowest storage that fits, so ASCII code points end up one byte each.
  PyObject* obj = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                            static_cast<Py_ssize_t>(text.size()));
  return steal_or_raise<nb::str>(obj);
}

nb::str from_ascii(std::string_view ascii) {
  return nb::str(ascii.data(), ascii.size());
}

nb::str substring(nb::handle str, size_t start, size_t end) {
  if (!PyUnicode_Check(str.ptr())) raise_error(PyExc_TypeError, "expected str");
  const auto position = [](size_t index) {
    // A plain cast would turn npos into -1, which PyUnicode_Substring rejects with IndexError;
    // clamped, it means "to the end".
    return static_cast<Py_ssize_t>(std::min<size_t>(index, PY_SSIZE_T_MAX));
  };
  return steal_or_raise<nb::str>(PyUnicode_Substring(str.ptr(), position(start), position(end)));
}

Text lower_text(nb::handle value) {
  if (!PyUnicode_CheckExact(value.ptr())) return to_text(value.attr("lower")());
  // Most texts are ASCII, whose lower case is one code point each, read in
  // one pass from the str's own bytes.
  if (PyUnicode_IS_ASCII(value.ptr())) {
    const auto* bytes = static_cast<const uint8_t*>(PyUnicode_DATA(value.ptr()));
    Text lowered(static_cast<size_t>(PyUnicode_GET_LENGTH(value.ptr())), U'\0');
    for (size_t i = 0; i < lowered.size(); ++i) lowered[i] = ascii_lower(bytes[i]);
    return lowered;
  }
  // Length may change here: U+0130 lowers to two code points, "i" and U+0307.
  return lower(to_text(value));
}

bool is_blank_value(nb::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return is_blank(stored_text(value));
  return !truthy(value.attr("strip")());
}

}  // namespace vq
