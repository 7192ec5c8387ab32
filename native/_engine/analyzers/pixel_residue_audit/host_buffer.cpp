#include "_engine/analyzers/pixel_residue_audit/host_buffer.h"

namespace vq::pixel {

HostBuffer::HostBuffer(nb::handle object, bool writable) {
  const int flags = PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
  if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) throw nb::python_error();
}

}  // namespace vq::pixel
