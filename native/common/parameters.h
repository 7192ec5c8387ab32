// Functions bound from one signature text, their parameters written once.
//
// A bound function's parameters are its stub's: written as the nb::sig text,
// they would be written again as nb::arg names, defaults and nb::kw_only.
// Here the text alone is written, and the rest is read from it while the
// binding compiles (signature.h):
//
//   vq::def<"def learn(self, name: str, args: object, *, severity: str = 'HIGH') -> LearnOutcome">(
//       learner, &Learner::learn, "Learn a confirmed tool call.");
//
// gives `learner.def("learn", &Learner::learn, nb::arg("name").none(),
// nb::arg("args").none(), nb::kw_only(), nb::arg("severity").none() = "HIGH",
// nb::sig(<the text>), "Learn a confirmed tool call.")`, and the stub shows
// the text as it stands.
//
// Which parameters take None. A host `def` takes any object for any
// parameter and lets its body decide, so a parameter whose C++ type is a host
// object (nb::handle, nb::object and its kinds) takes None; so does one
// whose default is None or whose annotation admits None ("| None",
// "Optional[", "object", "typing.Any"). Others, of plain C++ types, refuse
// None as nanobind refuses it. `vq::none_refused()` among the extras makes
// every parameter refuse None unless its default or annotation admits it,
// for functions that leave None to nanobind's refusal.
//
// Defaults are literals: None, True, False, integers, floats and quoted
// strings without escapes; anything else fails the build.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/ascii.h"
#include "common/host_class.h"
#include "common/signature.h"

namespace vq {

namespace nb = nanobind;

// A signature text as a template argument: vq::def<"def f(x: int) -> int">.
template <size_t N>
struct SignatureText {
  char text[N];
  consteval SignatureText(const char (&literal)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Among a def's extras: every parameter refuses None unless its default or
// annotation admits it.
struct none_refused {};

namespace parameters_detail {

// The default's value as a host object, from its literal source text.
nb::object default_value(std::string_view source);

consteval bool is_supported_default(std::string_view source) {
  if (source == "None" || source == "True" || source == "False") return true;
  if (source.size() >= 2 && (source.front() == '\'' || source.front() == '"')) {
    return source.back() == source.front() && source.substr(1, source.size() - 2).find('\\') == std::string_view::npos;
  }
  size_t digits = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (is_ascii_digit(c)) ++digits;
    else if (!(c == '.' || c == 'e' || c == 'E' || ((c == '-' || c == '+') && (i == 0 || source[i - 1] == 'e')))) return false;
  }
  return digits > 0;
}

consteval bool admits_none(const signature::Parameter& parameter) {
  const std::string_view annotation = parameter.annotation;
  return parameter.default_value == "None" || annotation == "object" || annotation == "typing.Any" ||
         annotation.find("None") != std::string_view::npos || annotation.find("Optional[") != std::string_view::npos;
}

// The C++ parameter types of what is bound, self left out.
template <typename F, typename = void>
struct cpp_parameters;
template <typename R, typename... A>
struct cpp_parameters<R (*)(A...)> {
  using type = std::tuple<A...>;
  static constexpr bool has_self = true;  // when bound as a method
};
template <typename R, typename C, typename... A>
struct cpp_parameters<R (C::*)(A...)> {
  using type = std::tuple<A...>;
  static constexpr bool has_self = false;
};
template <typename R, typename C, typename... A>
struct cpp_parameters<R (C::*)(A...) const> : cpp_parameters<R (C::*)(A...)> {};
template <typename... A>
struct cpp_parameters<nb::init<A...>> {
  using type = std::tuple<A...>;
  static constexpr bool has_self = false;
};
template <typename F>
struct cpp_parameters<F, std::void_t<decltype(&F::operator())>> {
  using type = typename cpp_parameters<decltype(&F::operator())>::type;
  static constexpr bool has_self = true;
};

template <typename T>
inline constexpr bool is_host_object = std::is_base_of_v<nb::handle, std::remove_cvref_t<T>>;

template <SignatureText S>
inline constexpr bool kSelf = signature::takes_self(S.view());
template <SignatureText S>
inline constexpr size_t kCount = signature::parameter_count(S.view()) - (kSelf<S> ? 1 : 0);

template <SignatureText S, size_t I>
inline constexpr signature::Parameter kParameter = signature::parameter(S.view(), I + (kSelf<S> ? 1 : 0));

// `text`, whose size is `Size`, followed by a NUL: a name as nanobind takes it.
template <size_t Size>
consteval std::array<char, Size + 1> nul_terminated(std::string_view text) {
  std::array<char, Size + 1> out{};
  for (size_t i = 0; i < Size; ++i) out[i] = text[i];
  return out;
}

// Parameter I's name, NUL-terminated, for nb::arg.
template <SignatureText S, size_t I>
inline constexpr auto kName = nul_terminated<kParameter<S, I>.name.size()>(kParameter<S, I>.name);

template <SignatureText S>
inline constexpr auto kFunctionName = [] {
  constexpr std::string_view name = signature::function_name(S.view());
  static_assert(!name.empty(), "a bound function's signature starts with \"def <name>(\"");
  return nul_terminated<name.size()>(name);
}();

// Whether parameter I is the first after a bare `*`, where nb::kw_only goes.
template <SignatureText S, size_t I>
consteval bool starts_keyword_only() {
  if (kParameter<S, I>.kind != signature::Kind::kKeywordOnly) return false;
  if constexpr (I == 0) {
    return true;
  } else {
    return kParameter<S, I - 1>.kind == signature::Kind::kPositional;
  }
}

template <SignatureText S, typename Parameters, bool Method, bool RefuseNone, size_t I>
auto argument() {
  constexpr signature::Parameter parameter = kParameter<S, I>;
  using Cpp = cpp_parameters<Parameters>;
  constexpr size_t offset = Method && Cpp::has_self ? 1 : 0;
  static_assert(std::tuple_size_v<typename Cpp::type> == kCount<S> + offset,
                "the signature and the C++ function have different parameter counts");
  using Type = std::tuple_element_t<I + offset, typename Cpp::type>;
  constexpr bool takes_none = admits_none(parameter) || (is_host_object<Type> && !RefuseNone);
  const char* name = kName<S, I>.data();
  auto declared = [&] {
    if constexpr (takes_none) {
      return nb::arg(name).none();
    } else {
      return nb::arg(name);
    }
  }();
  if constexpr (parameter.default_value.empty()) {
    if constexpr (starts_keyword_only<S, I>()) {
      return std::make_tuple(nb::kw_only(), declared);
    } else {
      return std::make_tuple(declared);
    }
  } else {
    static_assert(is_supported_default(parameter.default_value), "a default must be a plain literal");
    auto with_default = declared = default_value(parameter.default_value);
    if constexpr (starts_keyword_only<S, I>()) {
      return std::make_tuple(nb::kw_only(), std::move(with_default));
    } else {
      return std::make_tuple(std::move(with_default));
    }
  }
}

template <SignatureText S, typename Parameters, bool Method, bool RefuseNone, size_t... I>
auto arguments(std::index_sequence<I...>) {
  return std::tuple_cat(argument<S, Parameters, Method, RefuseNone, I>()...);
}

// nb::arg annotations for every parameter, then nb::sig, then `extra`
// without none_refused, as one tuple.
template <SignatureText S, typename Parameters, bool Method, typename... Extra>
auto extras(const Extra&... extra) {
  constexpr bool refuse_none = (std::is_same_v<Extra, none_refused> || ...);
  auto passed_on = std::tuple_cat([&] {
    if constexpr (std::is_same_v<Extra, none_refused>) {
      return std::tuple<>();
    } else {
      return std::tuple<const Extra&>(extra);
    }
  }()...);
  return std::tuple_cat(arguments<S, Parameters, Method, refuse_none>(std::make_index_sequence<kCount<S>>()),
                        std::make_tuple(nb::sig(S.text)), passed_on);
}

}  // namespace parameters_detail

// m.def / cls.def of `body` (a function, member function, lambda or
// nb::init) under the signature's name, with its parameters and stub text.
template <SignatureText S, typename Target, typename F, typename... Extra>
Target& def(Target& target, F&& body, const Extra&... extra) {
  constexpr bool method = !std::is_same_v<Target, nb::module_>;
  auto all = parameters_detail::extras<S, std::decay_t<F>, method>(extra...);
  return std::apply(
      [&](const auto&... annotations) -> Target& {
        if constexpr (std::is_base_of_v<nb::def_visitor<std::decay_t<F>>, std::decay_t<F>>) {
          return target.def(std::forward<F>(body), annotations...);
        } else {
          return target.def(parameters_detail::kFunctionName<S>.data(), std::forward<F>(body), annotations...);
        }
      },
      all);
}

// The method `body` as a host function object, for the namespace of a host
// class (host_class.h), with its parameters and stub text.
template <SignatureText S, typename F, typename... Extra>
nb::object method(F&& body, const Extra&... extra) {
  auto all = parameters_detail::extras<S, std::decay_t<F>, true>(extra...);
  return std::apply(
      [&](const auto&... annotations) {
        return nb::cpp_function(std::forward<F>(body), nb::is_method(),
                                nb::name(parameters_detail::kFunctionName<S>.data()), annotations...);
      },
      all);
}

// define_function (host_class.h) with its parameters and stub text.
template <SignatureText S, typename F, typename... Extra>
void define_function(nb::module_& module, F&& body, const char* doc, const Extra&... extra) {
  auto all = parameters_detail::extras<S, std::decay_t<F>, false>(extra...);
  std::apply(
      [&](const auto&... annotations) {
        define_function(module, parameters_detail::kFunctionName<S>.data(), std::forward<F>(body), doc,
                        annotations...);
      },
      all);
}

}  // namespace vq
