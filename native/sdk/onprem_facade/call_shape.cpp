/*
 * Checks the arguments of a call by hand and raises TypeError on a mismatch. bind_arguments bounds
 * the positional count, matches each keyword to a slot through parameter_index, then insists on
 * the required parameter and fills the remaining gaps with None. No state is kept between calls,
 * and a failure leaves as an exception, so a partly filled list is never returned.
 */
#include "sdk/onprem_facade/call_shape.h"

#include <cstring>

namespace vq::onprem_facade {

namespace {

constexpr const char* kClassName = "SelfHostedTessaron";

// A keyword is host text and may hold any code point, so its message is
// built as host text too.
[[noreturn]] void raise_unexpected_keyword(const std::string& qualname, nb::handle keyword) {
  nb::str message = nb::str("{}() got an unexpected keyword argument '{}'")
                        .format(nb::str(qualname.data(), qualname.size()), keyword);
  PyErr_SetObject(PyExc_TypeError, message.ptr());
  throw nb::python_error();
}

// The position of `keyword` among `names`, or -1. Only text keywords reach
// a method, and only plain ASCII ones can name a parameter.
int parameter_index(nb::handle keyword, const std::vector<const char*>& names) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(keyword.ptr(), &length);
  if (text == nullptr) {
    PyErr_Clear();  // a lone surrogate names no parameter
    return -1;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // Comparing lengths first keeps memcmp inside the name and stops a keyword that merely begins
    // with a name from matching.
    if (std::strlen(names[i]) == static_cast<size_t>(length) &&
        std::memcmp(names[i], text, length) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

std::string qualname_of(const char* operation) { return std::string(kClassName) + "." + operation; }

void raise_type_error(const std::string& message) { throw nb::type_error(message.c_str()); }

void reject_extra_positionals(const std::string& qualname, size_t accepted, size_t given) {
  if (given <= accepted) return;
  raise_type_error(qualname + "() takes " + std::to_string(accepted) + " positional argument" +
                   (accepted == 1 ? "" : "s") + " but " + std::to_string(given) + " were given");
}

void reject_keywords(const std::string& qualname, nb::kwargs kwargs) {
  // The first pass throws, so the loop returns normally only when kwargs is empty.
  for (auto [key, value] : kwargs) raise_unexpected_keyword(qualname, key);
}

std::vector<nb::object> bind_arguments(const std::string& qualname, const char* required,
                                       std::initializer_list<const char*> keyword_only,
                                       nb::args args, nb::kwargs kwargs) {
  // The limit 2 is self plus the required parameter; args lacks self, hence the + 1. Two values in
  // args count as 3 and raise, so at most one remains below.
  reject_extra_positionals(qualname, 2, nb::len(args) + 1);
  std::vector<const char*> names{required};
  names.insert(names.end(), keyword_only.begin(), keyword_only.end());
  // An invalid object marks a slot not given, distinct from a None the caller passed.
  std::vector<nb::object> values(names.size());
  if (nb::len(args) == 1) values[0] = nb::borrow(args[0]);
  for (auto [key, given] : kwargs) {
    const int index = parameter_index(key, names);
    if (index < 0) raise_unexpected_keyword(qualname, key);
    if (index == 0 && values[0].is_valid()) {
      raise_type_error(qualname + "() got multiple values for argument '" + required + "'");
    }
    values[index] = nb::borrow(given);
  }
  // Must precede the None filling, which would hide a missing argument.
  if (!values[0].is_valid()) {
    raise_type_error(qualname + "() missing 1 required positional argument: '" + required + "'");
  }
  for (nb::object& value : values) {
    if (!value.is_valid()) value = nb::none();
  }
  return values;
}

}  // namespace vq::onprem_facade
