/*
 * Turns a list of field descriptions into a real host dataclass. The Field functions each set a
 * kind that says how `value` is to be read: unused, a shared default, or a factory. define_record
 * translates each kind into the form make_dataclass expects, then sets the module name and
 * docstring and binds the class in the module.
 */
#include "common/records.h"

#include "common/imports.h"

namespace vq {

Field Field::required(std::string name, std::string annotation) {
  return Field{std::move(name), std::move(annotation), Kind::kRequired, nb::object()};
}

Field Field::with_default(std::string name, std::string annotation, nb::object value) {
  return Field{std::move(name), std::move(annotation), Kind::kDefault, std::move(value)};
}

Field Field::with_factory(std::string name, std::string annotation, nb::object factory) {
  return Field{std::move(name), std::move(annotation), Kind::kFactory, std::move(factory)};
}

namespace {
// Type objects belong to the interpreter, so a counted reference is borrowed from the static
// object rather than stolen.
nb::object builtin_type(PyTypeObject& type) { return nb::borrow(reinterpret_cast<PyObject*>(&type)); }
}  // namespace

Field Field::empty_list(std::string name, std::string annotation) {
  return with_factory(std::move(name), std::move(annotation), builtin_type(PyList_Type));
}

Field Field::empty_dict(std::string name, std::string annotation) {
  return with_factory(std::move(name), std::move(annotation), builtin_type(PyDict_Type));
}

Field Field::empty_set(std::string name, std::string annotation) {
  return with_factory(std::move(name), std::move(annotation), builtin_type(PySet_Type));
}

nb::object define_record(nb::module_& module, const char* name,
                         std::initializer_list<Field> fields, const char* doc) {
  nb::object dataclasses = host_module("dataclasses");
  nb::object field_fn = dataclasses.attr("field");
  nb::list specs;
  for (const Field& field : fields) {
    nb::str field_name(field.name.c_str());
    nb::str annotation(field.annotation.c_str());
    switch (field.kind) {
      case Field::Kind::kRequired:
        // A pair without a field() object is what makes the field required; make_dataclass refuses
        // one placed after a field with a default.
        specs.append(nb::make_tuple(field_name, annotation));
        break;
      case Field::Kind::kDefault:
        specs.append(nb::make_tuple(field_name, annotation,
                                    field_fn(nb::arg("default") = field.value)));
        break;
      case Field::Kind::kFactory:
        specs.append(nb::make_tuple(field_name, annotation,
                                    field_fn(nb::arg("default_factory") = field.value)));
        break;
    }
  }
  nb::str module_name = nb::borrow<nb::str>(module.attr("__name__"));
  nb::object cls = dataclasses.attr("make_dataclass")(nb::str(name), specs);
  // make_dataclass names the caller's module only from Python 3.12 on.
  cls.attr("__module__") = module_name;
  // Without a `doc`, the docstring that the dataclass machinery generates stays in place.
  if (doc != nullptr) {
    cls.attr("__doc__") = nb::str(doc);
  }
  module.attr(name) = cls;
  return cls;
}

}  // namespace vq
