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
//
// A documented module function is bound with define_function rather than
// m.def: nanobind's functions put their signature line in front of their
// __doc__, where a function written in the host has its documentation alone.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "common/host_ops.h"

namespace vq {

namespace nb = nanobind;

// The C++ object of `self`, an instance of a class bound with nb::class_.
// An instance made through the type's __new__ alone holds none yet; it is
// refused with TypeError "uninitialized <type> object", so that code reached
// from a type slot or a hand-written member never reads an object that is
// not there (nanobind's own methods refuse such an instance themselves).
template <typename T>
T& initialized(nb::handle self) {
  if (!nb::inst_ready(self)) raise_error(PyExc_TypeError, "uninitialized %.200s object", host_type_name(self));
  return *nb::inst_ptr<T>(self);
}

// Defines class `name` with `members` (its namespace: methods, constants,
// __doc__, __init__) and `bases` (none: `object`), binds it in `module`
// and returns it.
nb::object define_host_class(nb::module_& module, const char* name, nb::dict members,
                             nb::tuple bases = nb::tuple());

// Binds `implementation` (an nb::cpp_function) in `module` under its name,
// behind a function object whose __doc__ is `doc` and which hands it every
// call unchanged. The implementation stays reachable as `_implementation`,
// where the stub generator reads its signature.
void bind_documented(nb::module_& module, nb::object implementation, const char* doc);

// Sets `value` as the member `name` of `owner`: a class, or the namespace
// dict of a host class not yet defined.
void add_member(nb::handle owner, const char* name, nb::handle value);

// The module function `name`: `body` with nanobind's argument handling
// (`extra` as for m.def: nb::arg, nb::sig, ...) and `doc` as its __doc__.
template <typename F, typename... Extra>
void define_function(nb::module_& module, const char* name, F&& body, const char* doc,
                     const Extra&... extra) {
  bind_documented(module,
                  nb::cpp_function(std::forward<F>(body), nb::scope(module), nb::name(name), extra..., doc),
                  doc);
}

}  // namespace vq
