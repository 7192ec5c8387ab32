// Host classes defined from C++.
//
// A host class is an ordinary class made by the host's
// `type(name, bases, namespace)`: instances take attributes, callers may
// subclass it or replace its methods, exactly as with a class written in
// Python. Its methods are C++ functions placed in `members` (or added later
// under `nb::scope(cls)`). Result records are not host classes: they are
// dataclasses from records.h. A class whose instances carry C++ state (a
// lock, a table) is an nb::class_ with nb::dynamic_attr(), so that its
// instances still take attributes as host objects do.
//
// The class's __module__ is the defining module's own __name__: the dotted
// package name when the package imports it, the bare name when a tool (the
// stub generator among them) imports the extension on its own, so the class
// always belongs to the module that holds it.
#pragma once

#include <nanobind/nanobind.h>

namespace vq {

namespace nb = nanobind;

// Defines class `name` with `members` (its namespace: methods, constants,
// __doc__, __init__) and `bases` (none: `object`), binds it in `module`
// and returns it.
nb::object define_host_class(nb::module_& module, const char* name, nb::dict members,
                             nb::tuple bases = nb::tuple());

}  // namespace vq
