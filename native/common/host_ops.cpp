/*
 * Turns the host C-API's failure signs (null, -1, a pending exception) into nb::python_error. That
 * exception's constructor takes over the pending host error, so every throw here comes after a
 * host call has set one. The checks and conversions raise their own refusals through raise_error,
 * while failures inside the host keep the host's exception. set_error_from_current_exception goes
 * the opposite way, from a C++ exception back to a pending host error. The clock functions share
 * one cached module object.
 */
#include "common/host_ops.h"

#include <cstdarg>
#include <exception>

#include "common/host_cache.h"
#include "common/imports.h"

namespace vq {

namespace {

// Holds the module, not its `time` function: caching the function would pin the clock found at the
// first reading.
HostCache time_module_cache;

nb::handle time_module() {
  return time_module_cache.get([] { return host_module("time"); });
}

}  // namespace

namespace raise_detail {

void raise_message(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw nb::python_error();
}

void raise_formatted(PyObject* type, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PyErr_FormatV(type, format, arguments);
  // Has to precede the throw, which would otherwise leave the argument list open.
  va_end(arguments);
  throw nb::python_error();
}

}  // namespace raise_detail

// The message goes in a tuple of its own: PyErr_SetObject would spread a
// tuple (a missing key that is one) over the exception's arguments.
void raise_error(PyObject* type, nb::handle message) {
  PyErr_SetObject(type, nb::make_tuple(message).ptr());
  throw nb::python_error();
}

const char* host_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

namespace {
[[noreturn]] void refuse_non_dict(nb::handle value, const char* what) {
  raise_error(PyExc_TypeError, "%s must be a dict, not %.200s", what, host_type_name(value));
}
}  // namespace

nb::dict as_dict(nb::handle value, const char* what) {
  if (!PyDict_Check(value.ptr())) refuse_non_dict(value, what);
  return nb::borrow<nb::dict>(value);
}

nb::dict as_exact_dict(nb::handle value, const char* what) {
  if (!PyDict_CheckExact(value.ptr())) refuse_non_dict(value, what);
  return nb::borrow<nb::dict>(value);
}

std::vector<nb::object> unpack(nb::handle value, size_t count) {
  std::vector<nb::object> values;
  values.reserve(count);
  PyObject* iterator = PyObject_GetIter(value.ptr());
  // The host words the refusal its own way only for a value that has no
  // way to iterate at all; an __iter__ that raises keeps its own error.
  if (iterator == nullptr) {
    // An object with only __getitem__ counts as a sequence and can be iterated without tp_iter, so
    // a TypeError from it is its own and is kept.
    const bool no_iteration = PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
                              !PySequence_Check(value.ptr());
    if (!no_iteration) throw nb::python_error();
    PyErr_Clear();
    raise_error(PyExc_TypeError, "cannot unpack non-iterable %.200s object", host_type_name(value));
  }
  const nb::object owned_iterator = nb::steal(iterator);
  // `<=` admits one surplus item as proof of excess: with count 2, an endless iterator stops at
  // three values and is refused as too many, while a single item ends as "expected 2, got 1".
  while (values.size() <= count) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr) break;
    values.push_back(nb::steal(item));
  }
  // PyIter_Next returns null both at the end and on an error. Testing this before the counts keeps
  // an iterator's own error from being replaced by "not enough values".
  if (PyErr_Occurred()) throw nb::python_error();
  if (values.size() < count) {
    raise_error(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, values.size());
  }
  if (values.size() > count) raise_error(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
  return values;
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
      // The lambda's copy of `pending` keeps the exception alive for the rethrow. The call then
      // returns null with the translated error pending, which is why the release must accept null.
      nb::object rethrow = nb::cpp_function([pending] { std::rethrow_exception(pending); });
      Py_XDECREF(PyObject_CallNoArgs(rethrow.ptr()));
    } catch (...) {
      // Reached when building the function itself throws; letting that escape a noexcept function
      // would end the process.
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

const char* threshold_verdict(nb::handle owner, double score) {
  const nb::float_ value(score);
  // With thresholds 0.8 and 0.5, a score of 0.8 gives BLOCK and 0.6 gives CHALLENGE. The results
  // are string literals, so callers never free them.
  if (at_least(value, owner.attr("BLOCK_THRESHOLD"))) return "BLOCK";
  if (at_least(value, owner.attr("CHALLENGE_THRESHOLD"))) return "CHALLENGE";
  return "ALLOW";
}

bool contains(nb::handle container, nb::handle key) {
  const int answer = PySequence_Contains(container.ptr(), key.ptr());
  if (answer < 0) throw nb::python_error();
  return answer == 1;
}

nb::object dict_lookup(nb::handle dict, nb::handle key) {
  // The result is a borrowed reference, null both for an absent key and for a failure; only the
  // pending error tells them apart.
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (value == nullptr && PyErr_Occurred()) throw nb::python_error();
  return nb::borrow(value);
}

void unpack_into(nb::dict target, nb::handle mapping) {
  // Keys already in `target` take the mapping's values, and items copied before a failure stay
  // there.
  if (PyDict_Update(target.ptr(), mapping.ptr()) == 0) return;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    raise_error(PyExc_TypeError, "'%.200s' object is not a mapping", host_type_name(mapping));
  }
  throw nb::python_error();
}

double as_double(nb::handle number) {
  const double value = PyFloat_AsDouble(number.ptr());
  // -1.0 is also a legitimate reading, so it means failure only with an error pending.
  if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return value;
}

nb::object time_now() { return time_module().attr("time")(); }

double wall_clock() { return as_double(time_now()); }

double wall_elapsed_ms(double start) { return (wall_clock() - start) * 1000.0; }

long long as_integer(nb::handle value, const char* what) {
  // A float has no __index__, so 3.0 is refused rather than truncated; True passes and reads as 1.
  if (!PyIndex_Check(value.ptr())) {
    raise_error(PyExc_TypeError, "%s must be an int, not %.200s", what, host_type_name(value));
  }
  const nb::object index = steal_or_raise(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long read = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // Overflow is reported through the flag with -1 returned and no exception pending, so it is
  // tested first: 2**63 would otherwise come back as -1.
  if (overflow != 0) raise_error(PyExc_OverflowError, "%s must be an int that fits in 64 bits, got %R", what, index);
  if (read == -1 && PyErr_Occurred()) throw nb::python_error();
  return read;
}

}  // namespace vq
