#include "common/host_class.h"

namespace vq {

namespace {

// A module function with documentation of its own: the instance carries
// __doc__, __name__, __qualname__ and __module__ as attributes, and hands
// every call to the nanobind function that does the work.
struct DocumentedFunction {
  nb::object implementation;
};

PyObject* documented_function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return slot_result([&] {
    return steal_or_raise(PyObject_Call(initialized<DocumentedFunction>(self).implementation.ptr(), args, kwargs));
  });
}

PyType_Slot documented_function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(documented_function_call)}, {0, nullptr}};

// Each extension module has a type registry of its own, so each registers
// the type with its first documented function.
void register_documented_function_type(nb::module_& module) {
  if (nb::type<DocumentedFunction>().is_valid()) return;
  nb::class_<DocumentedFunction>(module, "_DocumentedFunction", nb::dynamic_attr(),
                                 nb::type_slots(documented_function_slots))
      .def_ro("_implementation", &DocumentedFunction::implementation)
      .def("__repr__", [](nb::handle self) {
        return nb::str("<native function {}>").format(self.attr("__qualname__"));
      });
}

}  // namespace

nb::object define_host_class(nb::module_& module, const char* name, nb::dict members,
                             nb::tuple bases) {
  members["__module__"] = module.attr("__name__");
  members["__qualname__"] = nb::str(name);
  nb::handle type_of_classes = reinterpret_cast<PyObject*>(&PyType_Type);
  nb::object cls = type_of_classes(nb::str(name), bases, members);
  module.attr(name) = cls;
  return cls;
}

void add_member(nb::handle owner, const char* name, nb::handle value) {
  if (PyDict_Check(owner.ptr())) {
    owner[name] = value;
  } else {
    nb::setattr(owner, name, value);
  }
}

void bind_documented(nb::module_& module, nb::object implementation, const char* doc) {
  register_documented_function_type(module);
  nb::object name = implementation.attr("__name__");
  nb::object function = nb::cast(DocumentedFunction{implementation}, nb::rv_policy::move);
  function.attr("__doc__") = doc;
  function.attr("__name__") = name;
  function.attr("__qualname__") = name;
  function.attr("__module__") = module.attr("__name__");
  module.attr(name) = function;
}

}  // namespace vq
