// Plain bytes out of host objects, and the pure C++ work over them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string_view>
#include <utility>

#include "common/host_ops.h"
#include "common/unlocked.h"

namespace vq::pixel {

namespace nb = nanobind;

// A C-contiguous view of any object that offers the buffer protocol
// (bytes, bytearray, numpy arrays, ...); TypeError otherwise, and for a
// `writable` view of a read-only object. The object stays alive while the
// view exists, so the view may be used without the interpreter lock as
// long as nothing else holds the object.
class HostBuffer {
 public:
  explicit HostBuffer(nb::handle object, bool writable = false);
  ~HostBuffer() { PyBuffer_Release(&view_); }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;

  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }
  uint8_t* mutable_data() { return static_cast<uint8_t*>(view_.buf); }
  std::string_view bytes() const { return {static_cast<const char*>(view_.buf), size()}; }

 private:
  Py_buffer view_;
};

// Whether `buffer` holds exactly the product of `dimensions` bytes. A
// product beyond size_t never matches (it is not taken modulo 2^64), so
// sides the kernels index by are safe to trust once this holds.
bool holds_exactly(const HostBuffer& buffer, std::initializer_list<size_t> dimensions);

// Runs the pure pixel work `work()`, with the interpreter lock released when
// `work_size` (the bytes or samples it reads) makes that pay
// (common/unlocked.h); exhausted memory comes back as the host's
// MemoryError.
template <typename Work>
auto pixel_work(size_t work_size, Work&& work) {
  try {
    return unlocked_if_long(work_size, std::forward<Work>(work));
  } catch (const std::bad_alloc&) {
    raise_error(PyExc_MemoryError, "not enough memory for the image");
  }
}

}  // namespace vq::pixel
