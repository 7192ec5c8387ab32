#include "_engine/analyzers/pixel_residue_audit/host_buffer.h"

namespace vq::pixel {

HostBuffer::HostBuffer(nb::handle object) {
  if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
}

}  // namespace vq::pixel
