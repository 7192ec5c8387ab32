#include "common/host_ops.h"

#include "common/host_cache.h"
#include "common/imports.h"

#include <exception>

namespace vq {

namespace {

HostCache time_module_cache;

nb::handle time_module() {
  return time_module_cache.get([] { return host_module("time"); });
}

}  // namespace

void raise_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw nb::python_error();
}

void raise_instance(nb::handle exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw nb::python_error();
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (nb::python_error& error) {
    error.restore();
  } catch (...) {
    // Rethrown inside a bound call, so nanobind translates it as it would
    // at any binding's boundary.
    try {
      std::exception_ptr pending = std::current_exception();
      nb::object rethrow = nb::cpp_function([pending] { std::rethrow_exception(pending); });
      Py_XDECREF(PyObject_CallNoArgs(rethrow.ptr()));
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "native operation failed");
    }
  }
}

bool truthy(nb::handle value) {
  const int answer = PyObject_IsTrue(value.ptr());
  if (answer < 0) throw nb::python_error();
  return answer == 1;
}

bool at_least(nb::handle value, nb::handle threshold) {
  const int answer = PyObject_RichCompareBool(value.ptr(), threshold.ptr(), Py_GE);
  if (answer < 0) throw nb::python_error();
  return answer == 1;
}

bool contains(nb::handle container, nb::handle key) {
  const int answer = PySequence_Contains(container.ptr(), key.ptr());
  if (answer < 0) throw nb::python_error();
  return answer == 1;
}

nb::object dict_lookup(nb::handle dict, nb::handle key) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (value == nullptr && PyErr_Occurred()) throw nb::python_error();
  return nb::borrow(value);
}

void unpack_into(nb::dict target, nb::handle mapping) {
  if (PyDict_Update(target.ptr(), mapping.ptr()) == 0) return;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping",
                 Py_TYPE(mapping.ptr())->tp_name);
  }
  throw nb::python_error();
}

double as_double(nb::handle number) {
  const double value = PyFloat_AsDouble(number.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return value;
}

nb::object time_now() { return time_module().attr("time")(); }

double wall_clock() { return as_double(time_now()); }

double wall_elapsed_ms(double start) { return (wall_clock() - start) * 1000.0; }

long long as_integer(nb::handle value, const char* what) {
  if (!PyIndex_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", what, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
  const nb::object index = steal_or_raise(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long read = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError, "%s must be an int that fits in 64 bits, got %R", what, index.ptr());
    throw nb::python_error();
  }
  if (read == -1 && PyErr_Occurred()) throw nb::python_error();
  return read;
}

}  // namespace vq
