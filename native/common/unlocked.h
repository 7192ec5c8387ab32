// Long pure C++ work without the interpreter lock.
//
// Work that touches no host object (a pass over code points or bytes read in
// place, a table search) lets other host threads run while it goes on, by
// releasing the interpreter lock around it. Releasing is not free. Measured
// by bench/bench_release_lock.py (x86-64, 8 cores):
//   - with no other thread, giving the lock up and taking it back costs
//     about 28 ns;
//   - with a thread that wants the lock, taking it back waits for that
//     thread's turn, up to the host's switch interval (sys.getswitchinterval(),
//     5 ms): about 0.7 ms a release. That time is the other thread's work,
//     which is why the lock is released at all; it is not lost, but it is
//     added to this call.
// The measuring stick is a pass about as cheap per code point as a pass gets:
// the benchmark's blank check over white space (is_blank, which is not itself
// released), at about 0.42 ns a code point. So a release costs under 1% of
// such a pass from 28 / 0.01 / 0.42 = about 6,700 code points on, and
// kUnlockedFrom is the next power of two, 8192 (0.8% measured). Work is
// counted in units of one code point or byte read by a linear pass; a pass
// that does much more per unit counts what it reads (a BLAKE2b digest reads
// at least one 128-byte block, so 64 digests reach the threshold), and work
// with no cheap measure (a search over every row of a table) counts its
// inputs' total size.
//
// `work` must touch no host object and not throw nb::python_error; a C++
// exception it throws leaves with the lock taken back.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <utility>

namespace vq {

namespace nb = nanobind;

inline constexpr size_t kUnlockedFrom = size_t{1} << 13;

// `work()`, with the interpreter lock released when `work_size` (units as
// above) reaches kUnlockedFrom; the lock must be held on entry.
template <typename Work>
decltype(auto) unlocked_if_long(size_t work_size, Work&& work) {
  if (work_size < kUnlockedFrom) return std::forward<Work>(work)();
  nb::gil_scoped_release released;
  return std::forward<Work>(work)();
}

}  // namespace vq
