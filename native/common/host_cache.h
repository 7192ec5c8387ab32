// A host object looked up on first use and kept for the life of the process.
//
// A function-local static is the wrong tool here: its guard is a C++ lock,
// and the host call inside its initialiser may hand the interpreter lock to
// a second thread that then blocks on that guard while holding the
// interpreter lock — a deadlock. HostCache holds no lock across host calls:
// racing first users each build the object under the interpreter lock and
// the first to finish wins.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>

namespace vq {

namespace nb = nanobind;

class HostCache {
 public:
  // Returns the cached object, building it with `make()` (which returns an
  // nb::object) when absent. Needs the interpreter lock.
  template <typename Make>
  nb::handle get(Make&& make) {
    PyObject* cached = slot_.load(std::memory_order_acquire);
    if (cached != nullptr) return cached;
    PyObject* built = nb::object(make()).release().ptr();
    PyObject* expected = nullptr;
    if (slot_.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
      return built;
    }
    Py_DECREF(built);
    return expected;
  }

 private:
  // Never released: module-lifetime host objects must outlive finalisation.
  std::atomic<PyObject*> slot_{nullptr};
};

}  // namespace vq
