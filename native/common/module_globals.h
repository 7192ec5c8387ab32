// A module's own globals, read at every use.
//
// Tuning constants, optional library objects and replaceable helpers live in
// the module's namespace, and the C++ code reads them there each time it
// needs one, so that rebinding a name (a test, a caller tuning the module)
// takes effect at once, as it would in a module written in the host
// language. Bind a ModuleGlobals while the module loads, keep it in the
// module's state (common/host_cache.h) and read through it.
//
// A missing name raises the error the module's callers have always seen from
// it; the module chooses which when it binds its ModuleGlobals.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace vq {

namespace nb = nanobind;

// A number constant as one read found it.
struct ModuleNumber {
  nb::object bound;  // the object itself, for messages that print it
  double value;      // read as float(bound) reads it

  // str() of the bound object, as the host prints it: an int 128 stays
  // "128", never "128.0".
  std::string text() const;
};

class ModuleGlobals {
 public:
  // What reading a name the module does not bind raises.
  enum class Missing {
    key_error,        // KeyError('name'), as globals()['name']
    attribute_error,  // the host's own `module.name`: AttributeError "module '...' has no attribute 'name'"
    name_error,       // NameError "name 'name' is not defined", as a bare name in the module's code
  };

  ModuleGlobals(nb::handle module, Missing missing);

  // The object the module binds to `name` now.
  nb::object get(const char* name) const;

  // The number the module binds to `name` now: TypeError when the bound
  // object is not a number.
  ModuleNumber number(const char* name) const;

 private:
  nb::object module_;
  nb::dict namespace_;  // the module's __dict__, read directly on the common path
  Missing missing_;
};

}  // namespace vq
