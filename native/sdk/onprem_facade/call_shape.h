// Call shapes of the facade's coroutine methods, checked when a method is
// called (before any work), with the TypeError messages the host gives a
// wrong call of an `async def` method. `qualname` is the method's qualified
// name ("SelfHostedTessaron.analyze"); counts of positional arguments
// include `self`, as the host's messages do.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vq::onprem_facade {

namespace nb = nanobind;

std::string qualname_of(const char* operation);

[[noreturn]] void raise_type_error(const std::string& message);

// TypeError when more than `accepted` positional arguments were given.
void reject_extra_positionals(const std::string& qualname, size_t accepted, size_t given);

// TypeError naming the first keyword given, for methods that take none.
void reject_keywords(const std::string& qualname, nb::kwargs kwargs);

// The arguments of a method `(self, <required>, *, <optional...>)`: the
// required parameter by position or by keyword, the keyword-only ones
// defaulting to None. Returned in parameter order, `required` first.
std::vector<nb::object> bind_arguments(const std::string& qualname, const char* required,
                                       std::initializer_list<const char*> keyword_only,
                                       nb::args args, nb::kwargs kwargs);

}  // namespace vq::onprem_facade
