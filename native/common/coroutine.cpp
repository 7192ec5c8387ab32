// The coroutine type answers the host's protocol through its type slots
// (am_send, am_await, tp_iternext) and methods written against the C API
// rather than through bound functions, which could only report a finished
// run by throwing StopIteration as a C++ exception (microseconds per await).
// Inside, a run reports how far it got as a Resumed value; C++ exceptions
// carry errors only, and the slots turn them into the pending host error.
#include "common/coroutine.h"
#include "common/call_shape.h"
#include "common/gc_slots.h"
#include "common/host_cache.h"
#include "common/host_class.h"
#include "common/host_ops.h"
#include "common/imports.h"

#include <nanobind/stl/function.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>

namespace vq {

namespace {

// A method's name: the last part of its qualname (all of it when there is no dot).
std::string method_name(std::string_view qualname) { return std::string(qualname.substr(qualname.rfind('.') + 1)); }

// Generator-based coroutines (types.coroutine) are awaited as they are, like
// native ones.
bool is_coroutine_object(nb::handle object) {
  if (PyCoro_CheckExact(object.ptr())) return true;
  if (!PyGen_CheckExact(object.ptr())) return false;
  return (nb::cast<int>(object.attr("gi_code").attr("co_flags")) & CO_ITERABLE_COROUTINE) != 0;
}

// The iterator that `await obj` drives, found through the type's await slot
// and refused with the host's messages, as the host's own `await` does.
nb::object await_iterator(nb::handle awaitable) {
  if (is_coroutine_object(awaitable)) return nb::borrow(awaitable);
  PyTypeObject* type = Py_TYPE(awaitable.ptr());
  unaryfunc get_iterator = type->tp_as_async != nullptr ? type->tp_as_async->am_await : nullptr;
  // Refusals are raised as host errors, so that a step's recovery sees them.
  if (get_iterator == nullptr) {
    raise_error(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
  }
  nb::object iterator = steal_or_raise(get_iterator(awaitable.ptr()));
  if (is_coroutine_object(iterator)) raise_error(PyExc_TypeError, "__await__() returned a coroutine");
  if (!PyIter_Check(iterator.ptr())) {
    raise_error(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", host_type_name(iterator));
  }
  return iterator;
}

// The exception that throw(type[, value[, traceback]]) asks to raise. A
// malformed request is itself the exception: the host raises it where the
// thrown exception would have been raised, inside the awaited coroutine.
nb::object exception_from_throw_args(nb::handle type, nb::handle value, nb::handle traceback) {
  try {
    nb::object exception;
    if (PyExceptionInstance_Check(type.ptr())) {
      if (!value.is_none()) raise_error(PyExc_TypeError, "instance exception may not have a separate value");
      exception = nb::borrow(type);
    } else if (PyExceptionClass_Check(type.ptr())) {
      if (!value.is_none() && PyObject_IsInstance(value.ptr(), type.ptr()) == 1) {
        exception = nb::borrow(value);
      } else if (value.is_none()) {
        exception = type();
      } else if (PyTuple_Check(value.ptr())) {
        exception = type(*nb::borrow<nb::tuple>(value));
      } else {
        exception = type(value);
      }
    } else {
      raise_error(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    }
    if (!traceback.is_none()) {
      exception = exception.attr("with_traceback")(traceback);
    }
    return exception;
  } catch (nb::python_error& error) {
    return nb::borrow(error.value());
  }
}

// How far one call into the coroutine got: it yielded `value` to whoever
// drives it, or it finished and `value` is its result.
struct Resumed {
  bool finished;
  nb::object value;
};

class NativeCoroutine {
 public:
  NativeCoroutine(CoroutineBody body, std::string qualname)
      : body_(std::move(body)), qualname_(std::move(qualname)) {}

  Resumed send(nb::handle value) {
    switch (state_) {
      case State::kDone:
        raise_error(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      case State::kRunning:
        raise_error(PyExc_ValueError, "coroutine already executing");
      case State::kCreated: {
        if (!value.is_none()) raise_error(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        // Like a finished frame, the body lets go of what it captured once it
        // has run, so arguments do not live as long as the coroutine object.
        CoroutineBody body = std::move(body_);
        body_ = nullptr;
        return guarded([&] { return run(call_user_code(body)); });
      }
      case State::kSuspended:
        break;
    }
    return guarded([&] { return resume_with(value); });
  }

  Resumed throw_into(nb::handle type, nb::handle value, nb::handle traceback) {
    nb::object exception = exception_from_throw_args(type, value, traceback);
    switch (state_) {
      case State::kRunning:
        raise_error(PyExc_ValueError, "coroutine already executing");
      case State::kDone:
        raise_error(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      case State::kCreated:
        finish();
        raise_instance(exception);
      case State::kSuspended:
        break;
    }
    return guarded([&] { return throw_into_inner(exception); });
  }

  void close() {
    if (state_ == State::kRunning) raise_error(PyExc_ValueError, "coroutine already executing");
    if (state_ != State::kSuspended) return finish();
    // The awaited object is closed as the host closes a `yield from`: this
    // coroutine counts as running meanwhile.
    nb::object inner = inner_;
    state_ = State::kRunning;
    try {
      if (nb::hasattr(inner, "close")) inner.attr("close")();
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }

  // What the cyclic garbage collector may see and break: the awaited object
  // (an abandoned task's coroutine waits on a future whose callbacks lead
  // back to the task). What the body and continuation captured stays opaque.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(inner_.ptr());
    return 0;
  }

  void clear() { finish(); }

  const std::string& qualname() const { return qualname_; }

  bool running() const { return state_ == State::kRunning; }

 private:
  enum class State { kCreated, kRunning, kSuspended, kDone };

  template <typename F>
  Resumed guarded(F&& resume) {
    state_ = State::kRunning;
    try {
      Resumed resumed = resume();
      if (resumed.finished) {
        finish();
      } else {
        state_ = State::kSuspended;
      }
      return resumed;
    } catch (...) {
      finish();
      throw;
    }
  }

  // Done for good: nothing captured or awaited is kept.
  void finish() {
    state_ = State::kDone;
    body_ = nullptr;
    inner_.reset();
    then_ = nullptr;
    recover_ = nullptr;
  }

  // Runs steps until one yields to the event loop or the coroutine finishes.
  Resumed run(Step step) {
    while (true) {
      if (!step.awaitable.is_valid()) {
        return {true, step.value.is_valid() ? std::move(step.value) : nb::none()};
      }
      then_ = std::move(step.then);
      recover_ = std::move(step.recover);
      PyObject* result = nullptr;
      PySendResult status = PYGEN_ERROR;
      try {
        inner_ = await_iterator(step.awaitable);
        status = PyIter_Send(inner_.ptr(), Py_None, &result);
        if (status == PYGEN_ERROR) throw nb::python_error();
      } catch (nb::python_error& error) {
        step = recover_from(error);
        continue;
      }
      if (status == PYGEN_NEXT) return {false, nb::steal(result)};
      step = finish_inner(nb::steal(result));
    }
  }

  Resumed resume_with(nb::handle value) {
    PyObject* result = nullptr;
    PySendResult status = PyIter_Send(inner_.ptr(), value.ptr(), &result);
    if (status == PYGEN_ERROR) {
      nb::python_error error;
      return run(recover_from(error));
    }
    if (status == PYGEN_NEXT) return {false, nb::steal(result)};
    return run(finish_inner(nb::steal(result)));
  }

  Resumed throw_into_inner(nb::handle exception) {
    const bool closing = PyObject_IsInstance(exception.ptr(), PyExc_GeneratorExit) == 1;
    if (closing || !nb::hasattr(inner_, "throw")) {
      if (closing && nb::hasattr(inner_, "close")) inner_.attr("close")();
      raise_instance(exception);
    }
    nb::object yielded;
    try {
      yielded = inner_.attr("throw")(exception);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_StopIteration)) return run(recover_from(error));
      return run(finish_inner(error.value().attr("value")));
    }
    return {false, std::move(yielded)};
  }

  Step finish_inner(nb::object result) {
    inner_.reset();
    recover_ = nullptr;
    Step::Continuation then = std::move(then_);
    then_ = nullptr;
    return call_user_code([&] { return then(std::move(result)); });
  }

  // The awaited object raised `error`: the step's recovery, when it has one,
  // turns it into the next step; otherwise it ends this coroutine.
  Step recover_from(nb::python_error& error) {
    inner_.reset();
    then_ = nullptr;
    Step::Recovery recover = std::move(recover_);
    recover_ = nullptr;
    if (!recover) throw error;
    return call_user_code([&] { return recover(error); });
  }

  // A StopIteration escaping the body would otherwise read as this
  // coroutine's own completion; the host turns it into a RuntimeError too.
  template <typename F>
  static Step call_user_code(F&& code) {
    try {
      return code();
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_StopIteration)) throw;
      nb::raise_from(error, PyExc_RuntimeError, "coroutine raised StopIteration");
    }
  }

  CoroutineBody body_;
  std::string qualname_;
  State state_ = State::kCreated;
  nb::object inner_;
  Step::Continuation then_;
  Step::Recovery recover_;
};

// What calling an async method does: bind (self, args, kwargs) and return
// the coroutine.
using CoroutineImpl = std::function<nb::object(nb::handle self, nb::args args, nb::kwargs kwargs)>;

class CoroutineFunction {
 public:
  CoroutineFunction(std::string qualname, CoroutineImpl impl)
      : qualname_(std::move(qualname)), impl_(std::move(impl)) {}

  // `kwargs` is null when the caller passed no keywords.
  nb::object call(nb::handle args, nb::handle kwargs) const {
    const Py_ssize_t count = PyTuple_GET_SIZE(args.ptr());
    if (count == 0) raise_error(PyExc_TypeError, "%s() missing 'self'", qualname_.c_str());
    nb::args rest = steal_or_raise<nb::args>(PyTuple_GetSlice(args.ptr(), 1, count));
    nb::kwargs keywords = kwargs.is_valid() ? nb::borrow<nb::kwargs>(kwargs) : nb::kwargs();
    return impl_(PyTuple_GET_ITEM(args.ptr(), 0), rest, keywords);
  }

  const std::string& qualname() const { return qualname_; }

 private:
  std::string qualname_;
  CoroutineImpl impl_;
};

// A code object flagged as a coroutine: inspect reads __code__.co_flags of
// function-like objects to answer iscoroutinefunction.
HostCache coroutine_code_cache;

nb::object coroutine_code() {
  return nb::borrow(coroutine_code_cache.get([] {
    nb::dict scope;
    builtin("exec")(
        builtin("compile")("async def _native(*args, **kwargs): pass", "<native>", "exec"),
        scope);
    return nb::object(scope["_native"].attr("__code__"));
  }));
}

// The slots below are called by the host directly, not through a bound
// function, so each answers through slot_result (host_ops.h). Instances come
// from make_coroutine() and add_async_method(); one made through the type's
// __new__ holds no C++ object yet and is refused (initialized, host_class.h).
NativeCoroutine& coroutine_of(PyObject* self) { return initialized<NativeCoroutine>(self); }

// What send(), throw() and __next__ answer: the yielded value, or the
// StopIteration a host coroutine raises when it finishes.
nb::object yielded_or_stop(Resumed resumed) {
  if (!resumed.finished) return std::move(resumed.value);
  if (resumed.value.is_none()) {
    PyErr_SetNone(PyExc_StopIteration);
  } else {
    // Built as an instance so that a tuple result is not unpacked into args.
    nb::object stop = nb::handle(PyExc_StopIteration)(resumed.value);
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
  }
  return nb::object();
}

PySendResult native_coroutine_am_send(PyObject* self, PyObject* value, PyObject** result) {
  try {
    Resumed resumed = coroutine_of(self).send(value != nullptr ? value : Py_None);
    *result = resumed.value.release().ptr();
    return resumed.finished ? PYGEN_RETURN : PYGEN_NEXT;
  } catch (...) {
    set_error_from_current_exception();
    *result = nullptr;
    return PYGEN_ERROR;
  }
}

PyObject* native_coroutine_next(PyObject* self) {
  return slot_result([&] { return yielded_or_stop(coroutine_of(self).send(Py_None)); });
}

PyObject* native_coroutine_send(PyObject* self, PyObject* value) {
  return slot_result([&] { return yielded_or_stop(coroutine_of(self).send(value)); });
}

PyObject* native_coroutine_throw(PyObject* self, PyObject* args) {
  PyObject* type = nullptr;
  PyObject* value = Py_None;
  PyObject* traceback = Py_None;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback)) return nullptr;
  return slot_result(
      [&] { return yielded_or_stop(coroutine_of(self).throw_into(type, value, traceback)); });
}

PyObject* native_coroutine_close(PyObject* self, PyObject*) {
  return slot_result([&] {
    coroutine_of(self).close();
    return nb::none();
  });
}

PyObject* native_coroutine_await(PyObject* self) { return Py_NewRef(self); }

// asyncio names a task's coroutine by these in its reprs. They live in the
// type's slots because a type refuses a descriptor under these two names.
PyObject* native_coroutine_qualname(PyObject* self, void*) {
  return slot_result([&] {
    const std::string& qualname = coroutine_of(self).qualname();
    return nb::str(qualname.data(), qualname.size());
  });
}

PyObject* native_coroutine_name(PyObject* self, void*) {
  return slot_result([&] {
    const std::string name = method_name(coroutine_of(self).qualname());
    return nb::str(name.data(), name.size());
  });
}

PyGetSetDef native_coroutine_names[] = {
    {"__name__", native_coroutine_name, nullptr, nullptr, nullptr},
    {"__qualname__", native_coroutine_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef native_coroutine_methods[] = {
    {"send", native_coroutine_send, METH_O, nullptr},
    {"throw", native_coroutine_throw, METH_VARARGS, nullptr},
    {"close", native_coroutine_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot native_coroutine_slots[] = {
    {Py_am_send, reinterpret_cast<void*>(native_coroutine_am_send)},
    {Py_am_await, reinterpret_cast<void*>(native_coroutine_await)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(native_coroutine_next)},
    {Py_tp_methods, native_coroutine_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(&gc_traverse<NativeCoroutine>)},
    {Py_tp_clear, reinterpret_cast<void*>(&gc_clear<NativeCoroutine>)},
    {Py_tp_getset, native_coroutine_names},
    {0, nullptr}};

// Calling and binding as the host's functions do, straight from the slots:
// a method access binds with PyMethod_New, as types.MethodType would.
PyObject* coroutine_function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return slot_result([&] { return initialized<CoroutineFunction>(self).call(args, kwargs); });
}

PyObject* coroutine_function_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyType_Slot coroutine_function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(coroutine_function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(coroutine_function_get)},
    {0, nullptr}};

}  // namespace

void register_coroutine_types(nb::module_& module) {
  nb::class_<NativeCoroutine>(module, "_NativeCoroutine", nb::type_slots(native_coroutine_slots))
      .def("__repr__",
           [](NativeCoroutine& self) { return "<native coroutine " + self.qualname() + ">"; })
      .def_prop_ro("cr_running", &NativeCoroutine::running);

  nb::class_<CoroutineFunction>(module, "_CoroutineFunction", nb::dynamic_attr(),
                                nb::type_slots(coroutine_function_slots))
      .def("__repr__", [](CoroutineFunction& self) {
        return "<native coroutine function " + self.qualname() + ">";
      });
}

nb::object make_coroutine(CoroutineBody body, const char* qualname) {
  return nb::cast(NativeCoroutine(std::move(body), qualname), nb::rv_policy::move);
}

namespace {

// A host function object that inspect takes for an `async def`: calling it
// gives `impl(self, args, kwargs)`, the coroutine.
nb::object coroutine_function(const char* qualname, CoroutineImpl impl, const char* signature, const char* doc) {
  nb::object function =
      nb::cast(CoroutineFunction(qualname, std::move(impl)), nb::rv_policy::move);
  // The attributes that make inspect treat the object as a function.
  function.attr("__name__") = method_name(qualname);
  function.attr("__qualname__") = qualname;
  function.attr("__code__") = coroutine_code();
  function.attr("__defaults__") = nb::none();
  function.attr("__kwdefaults__") = nb::none();
  function.attr("__annotations__") = nb::dict();
  if (signature != nullptr) function.attr("_stub_signature") = signature;
  if (doc != nullptr) function.attr("__doc__") = doc;
  return function;
}

// The `async def` method that add_async_method places in its owner.
nb::object async_method(const char* qualname, ForwardingSignature signature, MethodBody body, const char* doc) {
  auto shape = std::make_shared<const CallShape>(
      CallShape::of(qualname, signature.binds != nullptr ? signature.binds : "(self, *args, **kwargs)"));
  auto shared_body = std::make_shared<const MethodBody>(std::move(body));
  return coroutine_function(
      qualname,
      [shape, shared_body](nb::handle self, nb::args args, nb::kwargs kwargs) {
        Arguments arguments = shape->bind(args, kwargs);
        return make_coroutine(
            [self = nb::borrow(self), arguments = std::move(arguments), shared_body]() {
              return (*shared_body)(self, arguments);
            },
            shape->qualname.c_str());
      },
      signature.shows, doc);
}

}  // namespace

void add_async_method(nb::handle owner, const char* qualname, const char* signature, MethodBody body,
                      const char* doc) {
  add_async_method(owner, qualname, ForwardingSignature{signature, signature}, std::move(body), doc);
}

void add_async_method(nb::handle owner, const char* qualname, ForwardingSignature signature, MethodBody body,
                      const char* doc) {
  add_member(owner, method_name(qualname).c_str(), async_method(qualname, signature, std::move(body), doc));
}

}  // namespace vq
