// Small host operations that every module needs, each answering as the host
// language does and failing with the host's own error: a host call that
// fails becomes nb::python_error carrying the exception the host raised.
// All calls need the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

namespace vq {

namespace nb = nanobind;

// Takes ownership of the new reference a host C-API call returned. A null
// result means the call failed and left its exception pending; that
// exception is raised.
template <typename T = nb::object>
T steal_or_raise(PyObject* result) {
  if (result == nullptr) throw nb::python_error();
  return nb::steal<T>(result);
}

// Raises the host exception `type` with `message` the way a failing host
// call does, as nb::python_error, so that code which handles host failures
// handles this one too.
[[noreturn]] void raise_error(PyObject* type, const char* message);

// Raises the host exception instance `exception` (`raise exception`), as
// nb::python_error.
[[noreturn]] void raise_instance(nb::handle exception);

// Makes the exception being handled the pending host error: a host error
// as it stands, a C++ one as nanobind translates it at a binding's boundary
// (std::bad_alloc as MemoryError, std::length_error as ValueError, ...).
// Call only inside a catch block.
void set_error_from_current_exception() noexcept;

// The host's truth test, `bool(value)`. Runs the value's own __bool__ or
// __len__, so it may raise; that error propagates.
bool truthy(nb::handle value);

// The host's `value >= threshold`. Tuning values keep whatever number type
// they were given and compare as the host compares them; a threshold that
// does not compare with the value raises the host's TypeError.
bool at_least(nb::handle value, nb::handle threshold);

// The host's `key in container`, through the container's own membership test.
bool contains(nb::handle container, nb::handle key);

// The value of `key` in the host dict `dict`, or an invalid object when the
// key is absent; never KeyError. The value is a new reference, so it outlives
// whatever the caller's code does to the dict next. Errors of the key's own
// hashing or comparison propagate.
nb::object dict_lookup(nb::handle dict, nb::handle key);

// The host's `**mapping` in a dict display, `{**target, **mapping}` stored
// back into `target`: the mapping's keys() and items by key. A value without
// keys() fails with TypeError "'<type>' object is not a mapping", as the
// host's unpacking reports it, not with the AttributeError of the lookup.
void unpack_into(nb::dict target, nb::handle mapping);

// A host number read as a double, as float(number) reads it: TypeError for
// anything that is not a number.
double as_double(nb::handle number);

// The host's time.time(). The function is looked up at every reading, so a
// patched clock is the one clock for every module. Elapsed times are
// differences of wall_clock() where a module's contract names the wall
// clock, and of std::chrono::steady_clock where it names a monotonic one.
nb::object time_now();
double wall_clock();
// Milliseconds on the wall clock since `start`, a wall_clock() reading.
double wall_elapsed_ms(double start);

// A host int (or any value with __index__) read as a long long. State that a
// caller may have replaced is read this way, so that a wrong value fails
// with the host's TypeError, or OverflowError when it does not fit, whose
// message names `what` and the type expected.
long long as_integer(nb::handle value, const char* what);

}  // namespace vq
