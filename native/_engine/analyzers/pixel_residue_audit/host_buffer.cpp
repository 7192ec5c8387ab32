/*
 * Takes contiguous views of host objects and checks their byte count against expected dimensions.
 */
#include "_engine/analyzers/pixel_residue_audit/host_buffer.h"

namespace vq::pixel {

HostBuffer::HostBuffer(nb::handle object, bool writable) {
  const int flags = PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
  // Throwing from the constructor means the destructor never releases a view that was not
  // acquired.
  if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) throw nb::python_error();
}

bool holds_exactly(const HostBuffer& buffer, std::initializer_list<size_t> dimensions) {
  size_t product = 1;
  for (size_t dimension : dimensions) {
    if (__builtin_mul_overflow(product, dimension, &product)) return false;
  }
  return buffer.size() == product;
}

}  // namespace vq::pixel
