// "except Exception" of the host, as a call.
//
// A failing host call throws nb::python_error. The ordinary failures, every
// subclass of the host's Exception, are what a module written in the host
// language handles with "except Exception:" before it goes on; the others
// (KeyboardInterrupt, SystemExit, GeneratorExit) must reach the caller.
// `on_exception` draws that line in one place:
//
//   nb::object document = on_exception(
//       [&] { return json_loads(text); },
//       [&](nb::python_error& error) {
//         logger.warning("unreadable: %s", error.value());
//         return fallback;
//       });
#pragma once

#include <nanobind/nanobind.h>

#include <exception>

#include "common/host_ops.h"

namespace vq {

namespace nb = nanobind;

// Returns `work()`; when it raises an Exception, returns `recover(error)`
// instead, whose result converts to that of `work`. Other errors propagate.
// A C++ exception counts as the host error it becomes at a binding's
// boundary, as the same failure inside host code would.
template <typename Work, typename Recover>
auto on_exception(Work&& work, Recover&& recover) -> decltype(work()) {
  try {
    return work();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return recover(error);
  } catch (const std::exception&) {
    set_error_from_current_exception();
    nb::python_error error;
    if (!error.matches(PyExc_Exception)) throw error;
    return recover(error);
  }
}

}  // namespace vq
