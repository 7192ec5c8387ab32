/*
 * Turns a parameter list written as text into a CallShape, then places one call's positional and
 * keyword arguments into a vector with a slot per named parameter. An empty slot means "not given"
 * until the checks are over, and the error helpers read the vector in that state to word their
 * messages. Only then does bind put None in the gaps and add the collected tuple and dict. Helpers
 * that refuse a call throw, so code after them runs only for a call still acceptable.
 */
#include "common/call_shape.h"

#include <stdexcept>

#include "common/host_ops.h"
#include "common/signature.h"

namespace vq {

namespace {

// Messages are built as host text: a keyword may hold any code point.
[[noreturn]] void refuse(const CallShape& shape, nb::str problem) {
  raise_error(PyExc_TypeError,
              nb::str("{}() {}").format(nb::str(shape.qualname.data(), shape.qualname.size()), problem));
}

const char* plural(size_t count) { return count == 1 ? "" : "s"; }

// The position of `keyword` among the shape's named parameters, or their
// count when it names none. Parameter names are ASCII, so a keyword is
// compared as host text without being encoded.
size_t parameter_index(const CallShape& shape, nb::handle keyword) {
  // The index counts through positional and then keyword_only, the layout bind gives its values
  // before it inserts any gathered tuple.
  const size_t named = shape.positional.size() + shape.keyword_only.size();
  // The comparison below requires a str, so any other key is reported as naming no parameter.
  if (!PyUnicode_Check(keyword.ptr())) return named;
  for (size_t i = 0; i < named; ++i) {
    const std::string& name =
        i < shape.positional.size() ? shape.positional[i] : shape.keyword_only[i - shape.positional.size()];
    if (PyUnicode_CompareWithASCIIString(keyword.ptr(), name.c_str()) == 0) return i;
  }
  return named;
}

// "takes 2 positional arguments but 3 were given", with the host's variants
// for parameters with defaults and for keyword-only arguments also given.
[[noreturn]] void refuse_extra_positionals(const CallShape& shape, size_t given,
                                           const std::vector<nb::object>& values) {
  const size_t self = shape.takes_self ? 1 : 0;
  // With self, one required and one optional parameter, this is 3 and the text reads "from 2 to 3
  // positional arguments".
  const size_t most = shape.positional.size() + self;
  const nb::str accepted =
      shape.required == shape.positional.size()
          ? nb::str("{} positional argument{}").format(most, plural(most))
          : nb::str("from {} to {} positional arguments").format(shape.required + self, most);
  size_t keyword_only_given = 0;
  // Slots past the positional ones belong to keyword-only parameters. Counting the filled ones
  // works only while omitted arguments are still empty, before bind writes None.
  for (size_t i = shape.positional.size(); i < values.size(); ++i) keyword_only_given += values[i].is_valid();
  const size_t count = given + self;
  nb::str counted = nb::str("{}").format(count);
  if (keyword_only_given > 0) {
    counted = nb::str("{} positional argument{} (and {} keyword-only argument{})")
                  .format(count, plural(count), keyword_only_given, plural(keyword_only_given));
  }
  const bool was = count == 1 && keyword_only_given == 0;
  refuse(shape, nb::str("takes {} but {} {} given").format(accepted, counted, was ? "was" : "were"));
}

// "missing 2 required positional arguments: 'a' and 'b'", every missing
// name listed as the host lists them.
void refuse_missing(const CallShape& shape, const std::vector<nb::object>& values) {
  std::vector<std::string> missing;
  // Keyword-only slots need no check, since CallShape::of accepts those parameters only with a
  // default.
  for (size_t i = 0; i < shape.required; ++i) {
    if (!values[i].is_valid()) missing.push_back(shape.positional[i]);
  }
  if (missing.empty()) return;
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'", with a comma before the last
    // "and".
    if (i > 0) names += missing.size() == 2 ? " and " : i + 1 == missing.size() ? ", and " : ", ";
    names += std::string("'") + missing[i] + "'";
  }
  refuse(shape, nb::str("missing {} required positional argument{}: {}")
                    .format(missing.size(), plural(missing.size()), names.c_str()));
}

}  // namespace

CallShape CallShape::of(std::string qualname, std::string_view signature) {
  CallShape shape{.qualname = std::move(qualname), .takes_self = signature::takes_self(signature)};
  // The first parameter reported is dropped when it is self, because bind receives arguments
  // without it.
  bool skip_self = shape.takes_self;
  signature::for_each_parameter(signature, [&](const signature::Parameter& parameter) {
    if (skip_self) {
      skip_self = false;
      return;
    }
    const bool has_default = !parameter.default_value.empty();
    if (has_default && parameter.default_value != "None") {
      throw std::invalid_argument("a bound call's defaults are None: " + shape.qualname);
    }
    switch (parameter.kind) {
      case signature::Kind::kPositional:
        // The two counts stay equal until a default appears. For "a, b=None, c" they are 1 and 2
        // when c arrives, so c is refused.
        if (!has_default && shape.required != shape.positional.size()) {
          throw std::invalid_argument("a required parameter follows a default: " + shape.qualname);
        }
        shape.positional.emplace_back(parameter.name);
        shape.required += has_default ? 0 : 1;
        break;
      case signature::Kind::kKeywordOnly:
        if (!has_default) throw std::invalid_argument("a keyword-only parameter needs a default: " + shape.qualname);
        shape.keyword_only.emplace_back(parameter.name);
        break;
      case signature::Kind::kArgs:
        shape.collects_positionals = true;
        break;
      case signature::Kind::kKwargs:
        shape.collects_keywords = true;
        break;
    }
  });
  return shape;
}

std::vector<nb::object> CallShape::bind(const nb::args& args, const nb::kwargs& kwargs) const {
  const size_t named = positional.size() + keyword_only.size();
  // Slots start as null objects, which keeps an omitted argument distinct from an explicit None.
  std::vector<nb::object> values(named);
  const size_t given = nb::len(nb::handle(args));
  for (size_t i = 0; i < given && i < positional.size(); ++i) values[i] = nb::borrow(args[i]);

  nb::dict gathered;
  for (auto [keyword, value] : kwargs) {
    const size_t index = parameter_index(*this, keyword);
    if (index == named) {
      if (!collects_keywords) refuse(*this, nb::str("got an unexpected keyword argument '{}'").format(keyword));
      gathered[keyword] = value;
      continue;
    }
    // A filled slot was set by position or by an earlier keyword, as when the first parameter is
    // passed both ways.
    if (values[index].is_valid()) refuse(*this, nb::str("got multiple values for argument '{}'").format(keyword));
    values[index] = nb::borrow(value);
  }

  // This follows the keyword loop because its message counts the keyword-only arguments placed
  // there.
  if (given > positional.size() && !collects_positionals) refuse_extra_positionals(*this, given, values);
  refuse_missing(*this, values);
  // Filling earlier would make missing required parameters look supplied.
  for (nb::object& value : values) {
    if (!value.is_valid()) value = nb::none();
  }
  if (collects_positionals) {
    // With two positional parameters, four arguments give the slice 2 to 4, while one argument
    // gives 1 to 1, an empty tuple.
    const size_t first_extra = std::min(given, positional.size());
    // The insertion moves keyword-only values up by one, so indexes from parameter_index no longer
    // fit them afterwards.
    values.insert(values.begin() + static_cast<std::ptrdiff_t>(positional.size()),
                  steal_or_raise(PyTuple_GetSlice(args.ptr(), static_cast<Py_ssize_t>(first_extra),
                                                  static_cast<Py_ssize_t>(given))));
  }
  // The dict is appended even when empty, so the result's length depends on the shape and not on
  // the call.
  if (collects_keywords) values.push_back(gathered);
  return values;
}

}  // namespace vq
