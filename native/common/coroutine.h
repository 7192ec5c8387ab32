// Host coroutines written in C++.
//
// `make_coroutine(body)` returns an object that speaks the host's whole
// coroutine protocol (send, throw, close, __await__), so callers can await it,
// hand it to asyncio.run or wrap it in a task. Like an `async def`, the body
// runs only when the coroutine is first awaited. The body and its
// continuations return Steps: either the final value, or an inner awaitable
// that is driven exactly as `yield from` would (values the inner coroutine
// yields reach the event loop, throw and close reach the inner coroutine, so
// cancellation does too) and whose result is handed to the next continuation.
//
// Cost: `await`, `yield from` and asyncio's tasks drive the coroutine through
// its send slot and receive its result as a return value, so a run that
// raises nothing throws no C++ exception. Callers that call send(), throw()
// or __next__ themselves receive the result in StopIteration, as from a host
// coroutine.
//
// `add_async_method(owner, qualname, signature, body)` is an `async def`
// method in one declaration, its parameters written once, as the stub shows
// them:
//
//   vq::add_async_method(inspector, "DomPayloadInspector.analyze",
//       "(self, html: str | None, page_url: str | None = None) -> BrowserContentResult",
//       [](nb::handle self, const vq::Arguments& arguments) {
//         return vq::Step::done(analyze(self, arguments[0]));
//       });
//
// The host's inspect.iscoroutinefunction and asyncio.iscoroutinefunction
// answer true for it. A call binds its arguments at once, by the shape the
// signature gives (CallShape::of, call_shape.h), so that a wrong call fails
// there in the host's words, as the `async def`'s would; the body runs when
// the returned coroutine is first awaited, with the instance and the bound
// arguments. The signature is kept in `_stub_signature` for the stub
// generator alone (not __text_signature__, which inspect would parse and
// cannot, for the annotations); a null one means the method takes anything
// (`*args, **kwargs`, bound as such) and the stub says so. `doc`, when given,
// is the method's __doc__.
//
// A method that hands its call on unread to another operation shows that
// operation's parameters in its stub but binds only what it reads itself,
// with a ForwardingSignature: `{"(self, text, **kwargs)", "(self, text: str,
// *, context: dict | None = None, **kwargs: Any) -> Analysis"}`. The
// operation called refuses, when the coroutine runs, what it does not take.
//
// Call `register_coroutine_types(module)` once in every module that uses
// these, before the first use.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <vector>

namespace vq {

namespace nb = nanobind;

struct Step {
  using Continuation = std::function<Step(nb::object result)>;
  // Receives what the awaited object raised (also when it cannot be awaited
  // at all) and returns the next step, or rethrows to end the coroutine.
  using Recovery = std::function<Step(nb::python_error& error)>;

  nb::object value;       // the coroutine's result when `awaitable` is unset
  nb::object awaitable;   // awaited next; its result goes to `then`
  Continuation then;
  Recovery recover = nullptr;  // unset: an error of `awaitable` ends the coroutine

  static Step done(nb::object value) { return Step{std::move(value), nb::object(), nullptr}; }
  static Step await(nb::object awaitable, Continuation then) {
    return Step{nb::object(), std::move(awaitable), std::move(then)};
  }
  // Like await(), but an error of `awaitable` goes to `recover` instead of
  // ending the coroutine. Errors thrown into the coroutine by its caller
  // (cancellation) reach `recover` too, after passing through `awaitable`.
  static Step await_or_recover(nb::object awaitable, Continuation then, Recovery recover) {
    return Step{nb::object(), std::move(awaitable), std::move(then), std::move(recover)};
  }
  // Awaits `awaitable` and finishes with its result unchanged.
  static Step forward(nb::object awaitable) {
    return await(std::move(awaitable), [](nb::object result) { return done(std::move(result)); });
  }
};

using CoroutineBody = std::function<Step()>;

void register_coroutine_types(nb::module_& module);

// `qualname` names the coroutine in reprs (for example "Facade.analyze").
nb::object make_coroutine(CoroutineBody body, const char* qualname);

// The arguments of one call, in signature order (CallShape::bind).
using Arguments = std::vector<nb::object>;
using MethodBody = std::function<Step(nb::handle self, const Arguments& arguments)>;

// A forwarding method's parameters: the call is bound by `binds` (null:
// any call, `*args, **kwargs`) and the stub shows `shows`.
struct ForwardingSignature {
  const char* binds;
  const char* shows;
};

// `qualname` is "Class.method"; the method is placed in `owner` under its
// last part. `owner` is the class, or the namespace dict a host class is
// being built from (host_class.h).
void add_async_method(nb::handle owner, const char* qualname, const char* signature, MethodBody body,
                      const char* doc = nullptr);
void add_async_method(nb::handle owner, const char* qualname, ForwardingSignature signature, MethodBody body,
                      const char* doc = nullptr);

}  // namespace vq
