#include "common/replaceable_methods.h"

#include "common/host_ops.h"

namespace vq {

ReplaceableMethods::ReplaceableMethods(nb::handle cls, std::span<const char* const> names) {
  if (!PyType_Check(cls.ptr())) raise_error(PyExc_TypeError, "replaceable methods belong to a class");
  for (const char* name : names) {
    nb::str key(name);
    nb::handle built = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), key.ptr());
    if (!built.is_valid()) raise_error(PyExc_AttributeError, name);
    methods_.push_back({std::move(key), nb::borrow(built)});
  }
}

bool ReplaceableMethods::as_built(nb::handle instance) const {
  PyObject** dict_slot = _PyObject_GetDictPtr(instance.ptr());
  PyObject* own = dict_slot != nullptr ? *dict_slot : nullptr;
  PyTypeObject* type = Py_TYPE(instance.ptr());
  // A class with its own __getattribute__ or __getattr__ may answer any
  // name with anything.
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  for (const Method& method : methods_) {
    if (own != nullptr) {
      const int shadowed = PyDict_Contains(own, method.name.ptr());
      if (shadowed < 0) throw nb::python_error();
      if (shadowed) return false;
    }
    // Borrowed and never failing: the attribute as the type's MRO resolves it.
    if (_PyType_Lookup(type, method.name.ptr()) != method.built.ptr()) return false;
  }
  return true;
}

}  // namespace vq
