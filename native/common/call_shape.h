// Arguments bound to named parameters as the host binds a `def`'s.
//
// A function that takes its call as `(nb::args, nb::kwargs)` (a coroutine
// method, or a function whose wrong calls must fail in the host's words
// rather than nanobind's "incompatible function arguments") describes its
// parameter list once, as the signature its stub shows (signature.h), and
// lets `bind` place the arguments:
//
//   const vq::CallShape shape = vq::CallShape::of(
//       "Tessaron.analyze_async", "(self, text: str, metadata: dict | None = None) -> ThreatAnalysis");
//   std::vector<nb::object> values = shape.bind(args, kwargs);  // {text, metadata}
//
// A wrong call raises the TypeError the host raises for the same `def`,
// word for word and in the host's order: keywords are placed first (an
// unknown keyword, then one naming a parameter already given), then too many
// positional arguments are refused, then every missing required parameter
// is named. Counts include `self` for a method, as the host's messages do.
// Keywords are compared as host text, so one holding a lone surrogate is
// simply a keyword that names no parameter.
//
// Every parameter after the first `required` defaults to None; keyword-only
// parameters all do. These are the parameter lists this package's methods
// have (CallShape::of refuses any other default); `bind` needs the
// interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

namespace vq {

namespace nb = nanobind;

struct CallShape {
  // The name the messages give: "Class.method" for a method.
  std::string qualname;
  // Parameters taken by position or keyword, in order, `self` left out.
  std::vector<std::string> positional;
  // How many of `positional`, from the first, have no default.
  size_t required = 0;
  // Parameters after `*`, taken by keyword only.
  std::vector<std::string> keyword_only = {};
  // A method: `self` is counted in the messages' argument counts.
  bool takes_self = true;
  // A `*args`: positional arguments past `positional` are gathered in a
  // tuple instead of refused.
  bool collects_positionals = false;
  // A trailing `**kwargs`: keywords that name no parameter are gathered in
  // a new dict instead of refused.
  bool collects_keywords = false;

  // The shape of `signature` (signature.h), named `qualname` in messages.
  // std::invalid_argument for a signature this binding cannot honour: a
  // default other than None, or a required parameter after one that has a
  // default.
  static CallShape of(std::string qualname, std::string_view signature);

  // The values in signature order: `positional`, the tuple of gathered
  // positionals when the shape collects them, `keyword_only`, and the dict
  // of gathered keywords when the shape collects them.
  std::vector<nb::object> bind(const nb::args& args, const nb::kwargs& kwargs) const;
};

}  // namespace vq
