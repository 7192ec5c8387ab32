// The one error this module raises itself rather than passing on from the
// host: set the host exception and unwind as a host call failing would.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::call_contour {

namespace nb = nanobind;

[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw nb::python_error();
}

}  // namespace vq::call_contour
