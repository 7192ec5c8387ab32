// Small host operations that every module needs, each answering as the host
// language does and failing with the host's own error: a host call that
// fails becomes nb::python_error carrying the exception the host raised.
// All calls need the interpreter lock.
//
// Raising. C++ code raises a host exception one way, raise_error (or
// raise_instance for an exception object it built), so that every error
// leaves as nb::python_error, the form a failing host call takes: code that
// handles host failures (on_exception, a coroutine step's recovery) then
// handles these too, and the text is formatted exactly as the host's own
// PyErr_Format formats it. The messages several modules share are written
// once here: a value that must be a dict, unpacking, and (host_class.h) an
// instance made without its C++ object.
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>
#include <vector>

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

namespace raise_detail {
[[noreturn]] void raise_message(PyObject* type, const char* message);
[[noreturn]] void raise_formatted(PyObject* type, const char* format, ...);

// A host object travels to the format as the PyObject* that %R, %S, %U and
// %A read; every other argument must already be what its conversion reads.
template <typename T>
auto format_argument(const T& value) {
  if constexpr (std::is_base_of_v<nb::handle, T>) {
    return value.ptr();
  } else {
    static_assert(std::is_scalar_v<std::decay_t<const T>>, "pass text as const char* and host objects as themselves");
    return static_cast<std::decay_t<const T>>(value);
  }
}
}  // namespace raise_detail

// Raises the host exception `type` as nb::python_error. With arguments,
// `format` is formatted as the host's PyErr_Format does ("%s", "%d", "%zu",
// "%.200s", "%R" and "%S" of a host object, ...):
//
//   raise_error(PyExc_TypeError, "%s must be str, not %.200s", what, host_type_name(value));
//
// With none, `format` is the message as it stands, so a message that holds
// a "%" of its own needs no escaping.
template <typename... Args>
[[noreturn]] void raise_error(PyObject* type, const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    raise_detail::raise_message(type, format);
  } else {
    raise_detail::raise_formatted(type, format, raise_detail::format_argument(args)...);
  }
}

// Raises `type` with one host object as its argument: a message that is
// host text (any code point), or the key a KeyError names.
[[noreturn]] void raise_error(PyObject* type, nb::handle message);

// The name the host's messages give the type of `value`: tp_name, a bare
// class name for classes written in the host, a dotted one for built types.
// Print it with "%.200s", as the host does.
const char* host_type_name(nb::handle value);

// `value` itself as a dict, for state a caller may have replaced and that is
// read with the dict API; anything that is not a dict (a subclass is one)
// raises TypeError "<what> must be a dict, not <type>".
nb::dict as_dict(nb::handle value, const char* what);
// The same for a value whose lookups must be the dict's own: a subclass,
// which could answer them its own way, is refused as well, with that text.
nb::dict as_exact_dict(nb::handle value, const char* what);

// `first, second, ... = value` of the host, for `count` names: the values in
// order. Raises what the host raises: TypeError "cannot unpack non-iterable
// <type> object", ValueError "not enough values to unpack (expected <count>,
// got <n>)" or "too many values to unpack (expected <count>)". Like the
// host, it reads one value past `count` at most.
std::vector<nb::object> unpack(nb::handle value, size_t count);

// Runs `work()` for a type slot that the host calls directly (tp_call,
// tp_iternext, ...), where no binding turns a C++ exception into a host
// error: its new reference, or null with the host error pending, as a slot
// must answer.
template <typename Work>
PyObject* slot_result(Work&& work) noexcept;

// Raises the host exception instance `exception` (`raise exception`), as
// nb::python_error.
[[noreturn]] void raise_instance(nb::handle exception);

// Makes the exception being handled the pending host error: a host error
// as it stands, a C++ one as nanobind translates it at a binding's boundary
// (std::bad_alloc as MemoryError, std::length_error as ValueError, ...).
// Call only inside a catch block.
void set_error_from_current_exception() noexcept;

template <typename Work>
PyObject* slot_result(Work&& work) noexcept {
  try {
    return work().release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The host's truth test, `bool(value)`. Runs the value's own __bool__ or
// __len__, so it may raise; that error propagates.
bool truthy(nb::handle value);

// The host's `value >= threshold`. Tuning values keep whatever number type
// they were given and compare as the host compares them; a threshold that
// does not compare with the value raises the host's TypeError.
bool at_least(nb::handle value, nb::handle threshold);

// The verdict of an analyzer's score: "BLOCK" from owner.BLOCK_THRESHOLD on,
// else "CHALLENGE" from owner.CHALLENGE_THRESHOLD on, else "ALLOW". The
// thresholds are read through `owner` at every call, the second only when
// the first is not reached, so that an instance or a subclass may move them.
// The score compares as a host float with at_least: a threshold of any
// number type works, one that does not compare raises the host's TypeError.
const char* threshold_verdict(nb::handle owner, double score);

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
