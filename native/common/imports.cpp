/*
 * Builds absolute, computed, package-relative and optional imports out of calls into the host, so
 * the caller must hold the interpreter lock. Fixed names go through host_module(), names computed
 * at run time through importlib, and the std::string overloads convert to host text and forward.
 * The result of import_optional() is what bind_optional() publishes on a module.
 */
#include "common/imports.h"

#include "common/host_ops.h"

namespace vq {

using namespace nb::literals;

nb::object host_module(const char* name) { return nb::module_::import_(name); }

nb::object host_attr(const char* module, const char* name) { return host_module(module).attr(name); }

nb::object builtin(const char* name) { return host_attr("builtins", name); }

nb::object import_module(nb::handle name) { return host_attr("importlib", "import_module")(name); }

nb::object import_module_or(nb::handle preferred, nb::handle fallback) {
  try {
    return import_module(preferred);
  } catch (nb::python_error& error) {
    // A plain ImportError, such as one for a name absent from a module that was found, does not
    // match this subclass and is rethrown.
    if (!error.matches(PyExc_ModuleNotFoundError)) throw;
  }
  return import_module(fallback);
}

nb::object import_module(const std::string& name) {
  // Passing the length keeps a NUL inside the name instead of cutting the text there.
  return import_module(nb::str(name.data(), name.size()));
}

nb::object import_module_or(const std::string& preferred, const std::string& fallback) {
  return import_module_or(nb::str(preferred.data(), preferred.size()),
                          nb::str(fallback.data(), fallback.size()));
}

nb::object import_name(nb::handle module, const char* name) {
  if (nb::hasattr(module, name)) return module.attr(name);
  // Defaults here and for `__file__` keep an object without these attributes from turning the
  // ImportError into an AttributeError.
  nb::object module_name = nb::getattr(module, "__name__", nb::str("<unknown module name>"));
  nb::object file = nb::getattr(module, "__file__", nb::none());
  nb::str message = nb::str("cannot import name '{}' from {!r}").format(name, module_name);
  if (!file.is_none()) message = nb::str("{} ({})").format(message, file);
  raise_instance(nb::handle(PyExc_ImportError)(message, "name"_a = module_name, "path"_a = file));
}

nb::str sibling_name(nb::handle module, const char* relative) {
  // An extension module is never a package: its package is its name's parent.
  nb::object name_parts = module.attr("__name__").attr("rpartition")(".");
  // For "pkg.sub.m", rpartition gives ("pkg.sub", ".", "m"), so item 0 is the package against
  // which ".x" becomes "pkg.sub.x".
  nb::object package = name_parts[0];
  nb::object resolve_name = host_attr("importlib.util", "resolve_name");
  return nb::borrow<nb::str>(resolve_name(relative, package));
}

nb::object sibling_module(nb::handle module, const char* relative) {
  return import_module(sibling_name(module, relative));
}

std::optional<std::vector<nb::object>> import_optional(const char* module,
                                                       std::initializer_list<const char*> names) {
  std::vector<nb::object> found;
  try {
    nb::object library = host_module(module);
    if (names.size() == 0) found.push_back(library);
    for (const char* name : names) found.push_back(import_name(library, name));
  } catch (nb::python_error& error) {
    // ModuleNotFoundError derives from ImportError, so a missing library and a missing name both
    // end here, and objects already found are dropped.
    if (!error.matches(PyExc_ImportError)) throw;
    return std::nullopt;
  }
  return found;
}

bool bind_optional(nb::module_& module, const char* flag, std::initializer_list<const char*> bound_as,
                   const std::optional<std::vector<nb::object>>& found) {
  module.attr(flag) = found.has_value();
  size_t index = 0;
  // The index is unchecked: a present `found` must hold at least as many objects as `bound_as` has
  // names.
  for (const char* name : bound_as) module.attr(name) = found ? (*found)[index++] : nb::none();
  return found.has_value();
}

}  // namespace vq
