// Methods of a host class that callers may replace, the one test that tells
// whether any of them was, and the steps that run through it.
//
// A class built in C++ names some of its methods as replaceable: an
// application may set another function on an instance, on the class, or
// override it in a subclass, and that function is the one that runs. Going
// through the host's attributes for every such call costs a lookup and a
// host call each, and forces the data between steps into host objects. So a
// call checks once, on entry, whether every replaceable method of the
// instance is still the one the class was built with; when so it runs its
// steps in C++ directly, and otherwise it reaches each step through the
// instance as the host would.
//
// A module declares each step once, as a row: the method's name and the C++
// function the class binds under it. The rows give the names to check, the
// methods to bind, and the call of each step:
//
//   // the rows, in the module's core
//   constexpr vq::ReplaceableStep<nb::object(nb::handle)> kPaletteScan{"_palette_scan", palette_scan};
//   constexpr vq::ReplaceableStep<double(nb::handle)> kScoreJs{"_score_js", score_js, vq::as_double};
//   vq::HostOnce<vq::ReplaceableMethods> replaceable;
//
//   // in the binding, once the class exists
//   vq::add_step_method(cls, kPaletteScan, nb::arg("pil_img").none());
//   replaceable.get([&] { return vq::ReplaceableMethods::of(cls, kPaletteScan, kScoreJs); });
//
//   // per call
//   const vq::StepCalls steps = replaceable->calls(self);
//   nb::object found = steps(kPaletteScan, pil_img);
//
// A step's C++ function takes the instance first, as the bound method does,
// then the method's own arguments; with the steps as built it is called
// directly, otherwise the instance's method is called with the same
// arguments and its answer is read by the row's reader (as_double, truthy,
// unpack, ...), which a step returning anything but nb::object must name. A
// table of steps of one kind (a scanner's detectors, in run order) is an
// array of rows, passed to `of` whole.
//
// Cost: one dict membership test and one type lookup (cached by the host)
// per name, once per call. Needs the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/host_class.h"
#include "common/imports.h"

namespace vq {

namespace nb = nanobind;

template <typename Signature>
struct ReplaceableStep;

template <typename R, typename... Args>
struct ReplaceableStep<R(Args...)> {
  using Native = R (*)(nb::handle self, Args...);
  using Reader = R (*)(nb::handle answer);

  constexpr ReplaceableStep(const char* method_name, Native native_function)
    requires std::is_same_v<R, nb::object>
      : method(method_name), native(native_function) {}
  constexpr ReplaceableStep(const char* method_name, Native native_function, Reader answer_reader)
      : method(method_name), native(native_function), read(answer_reader) {}

  const char* method;
  Native native;
  Reader read = nullptr;  // null: the answer is taken as it stands
};

class StepCalls;

class ReplaceableMethods {
 public:
  // Records what class `cls` holds now under the name of each of `items`,
  // as its MRO resolves it (the function, or the staticmethod object for a
  // static operation). Items are steps (or any row with a `method` member),
  // tables of them (arrays or spans of rows), and plain method names for
  // replaceable methods that are reached some other way. Call once the
  // class is complete. AttributeError when a name is missing.
  template <typename... Items>
  static ReplaceableMethods of(nb::handle cls, const Items&... items) {
    std::vector<const char*> names;
    (add_names(names, items), ...);
    return ReplaceableMethods(cls, names);
  }

  // True when none of the names is set on the instance itself, the
  // instance's type resolves each to the object recorded at build time and
  // looks attributes up the ordinary way (no __getattribute__ or
  // __getattr__ of its own).
  bool as_built(nb::handle instance) const;

  // The steps of one call on `instance`, as_built() decided now.
  StepCalls calls(nb::handle instance) const;

 private:
  ReplaceableMethods(nb::handle cls, std::span<const char* const> names);

  static void add_names(std::vector<const char*>& names, const char* name) { names.push_back(name); }
  // A step, or any row that names its method as `method` (a module's own
  // table row that carries more than the step itself).
  template <typename Row>
    requires requires(const Row& row) { row.method; }
  static void add_names(std::vector<const char*>& names, const Row& row) {
    names.push_back(row.method);
  }
  template <typename Row>
    requires requires(const Row& row) { row.method; }
  static void add_names(std::vector<const char*>& names, std::span<const Row> table) {
    for (const Row& row : table) add_names(names, row);
  }
  template <typename Row, size_t N>
    requires requires(const Row& row) { row.method; }
  static void add_names(std::vector<const char*>& names, const Row (&table)[N]) {
    add_names(names, std::span<const Row>(table));
  }

  struct Method {
    nb::object name;
    nb::object built;
  };
  std::vector<Method> methods_;
};

// The one dispatcher: runs each step of one call in C++ when the instance's
// replaceable methods are as built, through the instance otherwise.
class StepCalls {
 public:
  StepCalls(const ReplaceableMethods& methods, nb::handle instance)
      : instance_(instance), as_built_(methods.as_built(instance)) {}

  bool as_built() const { return as_built_; }

  template <typename R, typename... Args, typename... Given>
  R operator()(const ReplaceableStep<R(Args...)>& step, Given&&... arguments) const {
    if (as_built_) return step.native(instance_, std::forward<Given>(arguments)...);
    return through_instance(step, std::forward<Given>(arguments)...);
  }

  // The step as the instance has it, whatever as_built() says: for a call
  // whose C++ path does more than its steps one by one (one walk shared by
  // several passes).
  template <typename R, typename... Args, typename... Given>
  R through_instance(const ReplaceableStep<R(Args...)>& step, Given&&... arguments) const {
    nb::object answer = instance_.attr(step.method)(std::forward<Given>(arguments)...);
    if constexpr (std::is_same_v<R, nb::object>) {
      return step.read != nullptr ? step.read(answer) : answer;
    } else {
      return step.read(answer);
    }
  }

 private:
  nb::handle instance_;
  bool as_built_;
};

inline StepCalls ReplaceableMethods::calls(nb::handle instance) const { return StepCalls(*this, instance); }

// Binds `step.native` as the method `step.method` of `owner` (the class, or
// the namespace dict of a host class being built); `extra` as for nb::arg,
// nb::sig and a doc. A static step's function ignores the instance it is
// given and is bound as a staticmethod.
template <typename R, typename... Args, typename... Extra>
void add_step_method(nb::handle owner, const ReplaceableStep<R(Args...)>& step, const Extra&... extra) {
  add_member(owner, step.method, nb::cpp_function(step.native, nb::is_method(), nb::name(step.method), extra...));
}
template <typename R, typename... Args, typename... Extra>
void add_static_step(nb::handle owner, const ReplaceableStep<R(Args...)>& step, const Extra&... extra) {
  auto without_instance = [native = step.native](Args... arguments) { return native(nb::handle(), arguments...); };
  add_member(owner, step.method, builtin("staticmethod")(nb::cpp_function(without_instance, nb::name(step.method), extra...)));
}

}  // namespace vq
