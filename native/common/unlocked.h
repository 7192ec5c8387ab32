// Long pure C++ work without the interpreter lock.
//
// Work that touches no host object (a pass over code points or bytes read in
// place, a table search) lets other host threads run while it goes on, by
// releasing the interpreter lock around it. Releasing is not free: giving
// the lock up and taking it back costs TODO uncontended, measured on this
// machine by bench/bench_release_lock.py; with a thread waiting for the
// lock, taking it back waits until that thread yields it, up to the host's
// switch interval (sys.getswitchinterval(), 5 ms by default). That wait is
// the other thread's work, not lost time, but it is added to this call.
//
// So work is released only from kUnlockedFrom units on, a unit being one
// code point or byte read by a plain linear pass (about a nanosecond): below
// that the release would cost more than 1% of the work. A pass that does
// much more per unit counts what it reads (a BLAKE2b digest reads at least a
// 128-byte block); work of unbounded size with no cheap measure (a numpy
// reduction, a search over every row of a table) is measured by its inputs'
// total size.
//
// `work` must not touch host objects, nor throw nb::python_error; a C++
// exception it throws leaves with the lock taken back.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <utility>

namespace vq {

namespace nb = nanobind;

inline constexpr size_t kUnlockedFrom = size_t{1} << 14;

// `work()`, with the interpreter lock released when `work_size` (units as
// above) reaches kUnlockedFrom; the lock must be held on entry.
template <typename Work>
decltype(auto) unlocked_if_long(size_t work_size, Work&& work) {
  if (work_size < kUnlockedFrom) return std::forward<Work>(work)();
  nb::gil_scoped_release released;
  return std::forward<Work>(work)();
}

}  // namespace vq
