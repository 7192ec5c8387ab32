#include "common/imports.h"

namespace vq {

using namespace nb::literals;

nb::object import_module(nb::handle name) {
  return nb::module_::import_("importlib").attr("import_module")(name);
}

nb::object import_module_or(nb::handle preferred, nb::handle fallback) {
  try {
    return import_module(preferred);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ModuleNotFoundError)) throw;
  }
  return import_module(fallback);
}

nb::object import_module(const std::string& name) {
  return import_module(nb::str(name.data(), name.size()));
}

nb::object import_module_or(const std::string& preferred, const std::string& fallback) {
  return import_module_or(nb::str(preferred.data(), preferred.size()),
                          nb::str(fallback.data(), fallback.size()));
}

nb::object import_name(nb::handle module, const char* name) {
  if (nb::hasattr(module, name)) return module.attr(name);
  nb::object module_name = nb::getattr(module, "__name__", nb::str("<unknown module name>"));
  nb::object file = nb::getattr(module, "__file__", nb::none());
  nb::str message = nb::str("cannot import name '{}' from {!r}").format(name, module_name);
  if (!file.is_none()) message = nb::str("{} ({})").format(message, file);
  nb::object error =
      nb::handle(PyExc_ImportError)(message, "name"_a = module_name, "path"_a = file);
  PyErr_SetObject(PyExc_ImportError, error.ptr());
  throw nb::python_error();
}

}  // namespace vq
