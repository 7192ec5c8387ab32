#include "common/host_class.h"

namespace vq {

nb::object define_host_class(nb::module_& module, const char* name, nb::dict members,
                             nb::tuple bases) {
  members["__module__"] = module.attr("__name__");
  members["__qualname__"] = nb::str(name);
  nb::handle type_of_classes = reinterpret_cast<PyObject*>(&PyType_Type);
  nb::object cls = type_of_classes(nb::str(name), bases, members);
  module.attr(name) = cls;
  return cls;
}

}  // namespace vq
