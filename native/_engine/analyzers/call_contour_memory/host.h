// Small host C-API wrappers shared by this module's files: every failing
// host call becomes a C++ exception that carries the host's own error.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::call_contour {

namespace nb = nanobind;

// Takes ownership of a new reference; a null result raises the pending error.
inline nb::object check(PyObject* result) {
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw nb::python_error();
}

// The host's truth value of `value`.
inline bool truthy(nb::handle value) {
  const int answer = PyObject_IsTrue(value.ptr());
  if (answer < 0) throw nb::python_error();
  return answer == 1;
}

}  // namespace vq::call_contour
