// Cycle collection for bound C++ classes that hold host objects.
//
// Host objects kept in C++ members (callbacks, lists, tuning values) are
// invisible to the host's cycle collector unless the class has traverse and
// clear slots, so a cycle through such an object — a learner whose store
// holds the learner, a router whose time-out refers back to it — would
// never be freed. Pass `gc_slots<T>()` to nb::type_slots; T provides
//
//   int traverse(visitproc visit, void* arg) const;  // Py_VISIT each member
//   void clear();  // let go of each member, leaving the object usable
//
// clear() runs while the collector breaks a cycle; later calls on the
// object must still find valid (if empty) members, never null ones, so it
// replaces each member with an empty or None value instead of resetting it.
//
// Custom slots replace the ones nanobind installs for nb::dynamic_attr(), so
// the instance dict is visited and cleared here as nanobind would. A type
// that has other slots of its own lists gc_traverse<T> and gc_clear<T> among
// them instead.
#pragma once

#include <nanobind/nanobind.h>

namespace vq {

namespace nb = nanobind;

namespace gc_detail {

inline PyObject** instance_dict(PyObject* self) {
  const Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
  return offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset)
                    : nullptr;
}

}  // namespace gc_detail

template <typename T>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (PyObject** dict = gc_detail::instance_dict(self)) Py_VISIT(*dict);
  // The slot may run between allocation and the end of the constructor.
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<T>(self)->traverse(visit, arg);
}

// An error cannot leave a slot: a clear() that fails to make its empty
// values keeps its members, and the cycle outlives this collection.
template <typename T>
int gc_clear(PyObject* self) {
  if (PyObject** dict = gc_detail::instance_dict(self)) Py_CLEAR(*dict);
  if (!nb::inst_ready(self)) return 0;
  try {
    nb::inst_ptr<T>(self)->clear();
  } catch (...) {
    PyErr_Clear();
  }
  return 0;
}

template <typename T>
PyType_Slot* gc_slots() {
  static PyType_Slot slots[] = {
      {Py_tp_traverse, reinterpret_cast<void*>(&gc_traverse<T>)},
      {Py_tp_clear, reinterpret_cast<void*>(&gc_clear<T>)},
      {0, nullptr}};
  return slots;
}

}  // namespace vq
