// A host parameter list, read from the signature text a type stub shows:
//
//   "def learn(self, name: str, *, severity: str = 'HIGH') -> LearnOutcome"
//   "(self, html: str | None, page_url: str | None = None) -> BrowserContentResult"
//
// A binding writes each parameter once, in that text; the argument binding
// (call_shape.h), nanobind's parameter names and defaults (parameters.h) and
// the stub all come from it. The reader takes the forms stubs use: an
// optional "def <name>", parameters separated by commas outside brackets and
// quotes, each `name[: annotation][ = default]`, `*` or `*args` before
// keyword-only parameters, `**kwargs` last, and an optional "-> <result>".
// It refuses positional-only markers ("/") and anything malformed.
//
// Everything is constexpr, so a signature written in a binding is read while
// the binding compiles: a malformed one fails the build, not the import.
// Cost: linear in the text, per parameter asked for.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "common/ascii.h"

namespace vq::signature {

enum class Kind {
  kPositional,   // by position or keyword
  kKeywordOnly,  // after `*` or `*args`
  kArgs,         // `*args`
  kKwargs,       // `**kwargs`
};

struct Parameter {
  std::string_view name;
  std::string_view annotation;     // empty when none
  std::string_view default_value;  // the default's source text; empty when none
  Kind kind = Kind::kPositional;
};

namespace detail {

constexpr std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The position of the first `wanted` at bracket depth 0 and outside quotes,
// from `from`; npos when there is none.
constexpr size_t find_outside(std::string_view text, char wanted, size_t from = 0) {
  int depth = 0;
  char quote = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == wanted && depth == 0) return i;
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    if (depth < 0) throw std::invalid_argument("unbalanced brackets in a signature");
  }
  if (quote != 0 || depth != 0) throw std::invalid_argument("unbalanced brackets in a signature");
  return std::string_view::npos;
}

constexpr bool is_identifier(std::string_view name) {
  if (name.empty() || is_ascii_digit(name[0])) return false;
  for (char c : name) {
    if (!is_ascii_word(c)) return false;
  }
  return true;
}

// What lies between the parameter list's parentheses.
constexpr std::string_view parameter_text(std::string_view text) {
  const size_t open = text.find('(');
  if (open == std::string_view::npos) throw std::invalid_argument("a signature needs a parameter list");
  const size_t close = find_outside(text, ')', open + 1);
  if (close == std::string_view::npos) throw std::invalid_argument("a signature needs a parameter list");
  return text.substr(open + 1, close - open - 1);
}

}  // namespace detail

// The function's name in a "def <name>(...)" text; empty for "(...)".
constexpr std::string_view function_name(std::string_view text) {
  const std::string_view head = detail::trim(text.substr(0, text.find('(')));
  if (head.empty()) return head;
  if (head.substr(0, 4) != "def " || !detail::is_identifier(detail::trim(head.substr(4)))) {
    throw std::invalid_argument("a signature starts with \"def <name>(\" or \"(\"");
  }
  return detail::trim(head.substr(4));
}

// Calls `visit(parameter)` for every parameter in order, `*` and `/` aside.
template <typename Visit>
constexpr void for_each_parameter(std::string_view text, Visit&& visit) {
  const std::string_view list = detail::parameter_text(text);
  bool keyword_only = false;
  bool kwargs_seen = false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = detail::find_outside(list, ',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view item = detail::trim(list.substr(start, end - start));
    start = end + 1;
    if (item.empty()) {
      if (end == list.size()) break;  // a trailing comma, or no parameters
      throw std::invalid_argument("an empty parameter in a signature");
    }
    if (kwargs_seen) throw std::invalid_argument("**kwargs must be the last parameter");
    if (item == "/") throw std::invalid_argument("positional-only parameters are not supported");
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    Parameter parameter;
    std::string_view rest = item;
    if (rest.substr(0, 2) == "**") {
      parameter.kind = Kind::kKwargs;
      kwargs_seen = true;
      rest.remove_prefix(2);
    } else if (rest.substr(0, 1) == "*") {
      parameter.kind = Kind::kArgs;
      keyword_only = true;
      rest.remove_prefix(1);
    } else if (keyword_only) {
      parameter.kind = Kind::kKeywordOnly;
    }
    const size_t equals = detail::find_outside(rest, '=');
    if (equals != std::string_view::npos) {
      parameter.default_value = detail::trim(rest.substr(equals + 1));
      rest = rest.substr(0, equals);
      if (parameter.default_value.empty()) throw std::invalid_argument("an empty default in a signature");
    }
    const size_t colon = detail::find_outside(rest, ':');
    if (colon != std::string_view::npos) {
      parameter.annotation = detail::trim(rest.substr(colon + 1));
      rest = rest.substr(0, colon);
    }
    parameter.name = detail::trim(rest);
    if (!detail::is_identifier(parameter.name)) throw std::invalid_argument("a parameter name is not an identifier");
    visit(parameter);
    if (end == list.size()) break;
  }
}

// How many parameters `text` has (`self` included when written).
constexpr size_t parameter_count(std::string_view text) {
  size_t count = 0;
  for_each_parameter(text, [&](const Parameter&) { ++count; });
  return count;
}

// Parameter `index` of `text`, from 0.
constexpr Parameter parameter(std::string_view text, size_t index) {
  Parameter found;
  size_t at = 0;
  for_each_parameter(text, [&](const Parameter& parameter) {
    if (at++ == index) found = parameter;
  });
  if (at <= index) throw std::out_of_range("no such parameter in the signature");
  return found;
}

// Whether the first parameter is `self`: the text is a method's.
constexpr bool takes_self(std::string_view text) {
  return parameter_count(text) > 0 && parameter(text, 0).name == "self";
}

}  // namespace vq::signature
