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
// `coroutine_method(name, impl)` makes a method that the host's
// inspect.iscoroutinefunction and asyncio.iscoroutinefunction answer true
// for; `impl` receives (self, args, kwargs), binds them with a CallShape
// (call_shape.h) so that a wrong call fails now, as the `async def`'s would,
// and returns a coroutine. Its `signature`, the parameters and result as the
// type stub shows them (for example "(self, html: str) -> HTMLAnalysisResult"),
// is kept in `_stub_signature` for the stub generator alone (not
// __text_signature__, which inspect would parse and cannot, for the
// annotations); without one the stub says it takes anything.
// `doc`, when given, is the method's __doc__.
//
// Call `register_coroutine_types(module)` once in every module that uses
// these, before the first use.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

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
using CoroutineImpl = std::function<nb::object(nb::handle self, nb::args args, nb::kwargs kwargs)>;

void register_coroutine_types(nb::module_& module);

// `qualname` names the coroutine in reprs (for example "Facade.analyze").
nb::object make_coroutine(CoroutineBody body, const char* qualname);

nb::object coroutine_method(const char* name, const char* qualname, CoroutineImpl impl,
                            const char* signature = nullptr, const char* doc = nullptr);

}  // namespace vq
