/*
 * Reads a module's globals from its namespace dict at each call, with the fallback for an absent
 * name chosen at construction. number() builds on get() and pairs the object with its double
 * value.
 */
#include "common/module_globals.h"

#include <nanobind/stl/string.h>

#include "common/host_ops.h"

namespace vq {

std::string ModuleNumber::text() const { return nb::cast<std::string>(nb::str(bound)); }

ModuleGlobals::ModuleGlobals(nb::handle module, Missing missing)
    : module_(nb::borrow(module)), namespace_(nb::borrow<nb::dict>(module.attr("__dict__"))), missing_(missing) {}

nb::object ModuleGlobals::get(const char* name) const {
  nb::str key(name);
  nb::object value = dict_lookup(namespace_, key);
  // Invalid means absent; a name bound to None is still valid and is returned.
  if (value.is_valid()) return value;
  switch (missing_) {
    case Missing::key_error:
      raise_error(PyExc_KeyError, key);
    case Missing::attribute_error:
      // The host's lookup decides: a module-level __getattr__ may still
      // answer, and otherwise the host raises its own AttributeError.
      return module_.attr(key);
    case Missing::name_error:
      break;
  }
  raise_error(PyExc_NameError, "name '%.200s' is not defined", name);
}

ModuleNumber ModuleGlobals::number(const char* name) const {
  nb::object bound = get(name);
  // Convert before the return below moves `bound` away and leaves it empty.
  const double value = as_double(bound);
  return {std::move(bound), value};
}

}  // namespace vq
