// Methods of a host class that callers may replace, and the one test that
// tells whether any of them was.
//
// A class built in C++ names some of its methods as replaceable: an
// application may set another function on an instance, on the class, or
// override it in a subclass, and that function is the one that runs. Going
// through the host's attributes for every such call costs a lookup and a
// host call each, and forces the data between steps into host objects. So a
// call checks once, on entry, whether every replaceable method of the
// instance is still the one the class was built with; when so it runs its
// steps in C++ directly, and otherwise it reaches each step through the
// instance as the host would.
//
// Cost: one dict membership test and one type lookup (cached by the host)
// per name. Needs the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <span>
#include <vector>

namespace vq {

namespace nb = nanobind;

class ReplaceableMethods {
 public:
  // Records what class `cls` holds under each name now, as its MRO resolves
  // it (the function, or the staticmethod object for a static operation).
  // Call once the class is complete. AttributeError when a name is missing.
  ReplaceableMethods(nb::handle cls, std::span<const char* const> names);
  ReplaceableMethods(nb::handle cls, std::initializer_list<const char*> names)
      : ReplaceableMethods(cls, std::span(names.begin(), names.size())) {}

  // True when none of the names is set on the instance itself, the
  // instance's type resolves each to the object recorded at build time and
  // looks attributes up the ordinary way (no __getattribute__ or
  // __getattr__ of its own).
  bool as_built(nb::handle instance) const;

 private:
  struct Method {
    nb::object name;
    nb::object built;
  };
  std::vector<Method> methods_;
};

}  // namespace vq
