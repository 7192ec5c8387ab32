// The one holder for what a module keeps for the life of the process: host
// objects (a library function, a compiled pattern, a record class) and C++
// values that hold them or that are costly to build (a logger, a table).
//
// A value is built on first use, or while its module loads when something
// else must see it then. A function-local static is the wrong tool: its
// guard is a C++ lock, and the host call inside its initialiser may hand the
// interpreter lock to a second thread that then blocks on that guard while
// holding the interpreter lock — a deadlock. HostOnce holds no lock across
// the build: racing first users each build the value and the first to
// finish wins; the others' copies are dropped.
//
// Values are never released: module-lifetime host objects must outlive
// finalisation, and releasing one after the interpreter has gone would crash
// at exit. Nothing at exit sees these references either, so whatever a value
// reaches outlives the interpreter's teardown: a value must not hold what
// leads to the application's own objects (a logger does, through its
// handlers, so common/logging.h holds it weakly).
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <stdexcept>
#include <utility>

namespace vq {

namespace nb = nanobind;

template <typename T>
class HostOnce {
 public:
  // The value, built from `make()` when absent. `make` runs with the
  // interpreter lock held when it touches host objects; a value of plain C++
  // may be built without it.
  template <typename Make>
  const T& get(Make&& make) {
    if (T* cached = slot_.load(std::memory_order_acquire)) return *cached;
    T* built = new T(make());
    T* expected = nullptr;
    if (slot_.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) return *built;
    delete built;
    return *expected;
  }

  // The value a module built while it loaded; std::logic_error before then.
  const T& operator*() const {
    T* cached = slot_.load(std::memory_order_acquire);
    if (cached == nullptr) throw std::logic_error("module value read before the module loaded");
    return *cached;
  }
  const T* operator->() const { return &**this; }

 private:
  std::atomic<T*> slot_{nullptr};
};

// A host object kept for the life of the process.
using HostCache = HostOnce<nb::object>;

}  // namespace vq
