// Result records as real host dataclasses.
//
// A record is declared once, when its module loads, and becomes an ordinary
// dataclass of that module: fields in declaration order, defaults, default
// factories, equality, repr and dataclasses.asdict all behave as the host's.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>

namespace vq {

namespace nb = nanobind;

struct Field {
  enum class Kind { kRequired, kDefault, kFactory };

  std::string name;
  std::string annotation;  // a type name for readers, e.g. "float" or "list[str]"
  Kind kind = Kind::kRequired;
  nb::object value;  // the default, or the zero-argument factory

  static Field required(std::string name, std::string annotation);
  static Field with_default(std::string name, std::string annotation, nb::object value);
  // `factory` is called for every new record (list, dict, ...).
  static Field with_factory(std::string name, std::string annotation, nb::object factory);
  // A new empty list, dict or set for every record: the factory is the
  // host's `list`, `dict` or `set` itself, as a dataclass would name it.
  static Field empty_list(std::string name, std::string annotation);
  static Field empty_dict(std::string name, std::string annotation);
  static Field empty_set(std::string name, std::string annotation);
};

// Defines dataclass `name` in module `module`, binds it there and returns it.
nb::object define_record(nb::module_& module, const char* name,
                         std::initializer_list<Field> fields, const char* doc = nullptr);

}  // namespace vq
