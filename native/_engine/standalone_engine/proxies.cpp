#include "_engine/standalone_engine/proxies.h"

#include <memory>
#include <vector>

#include "_engine/standalone_engine/module_state.h"
#include "common/host_ops.h"

namespace vq::standalone {

using namespace nb::literals;

namespace {

constexpr const char* kBlockMessage = "Tessaron blocked request: {} threat detected in message ({})";

// The keyword arguments to forward and the messages to scan. Messages given
// as an iterator (a generator, say) can be read only once: they are taken as
// a list, and that list is what the client receives, so the request is not
// sent empty. Any other collection is scanned and forwarded as it is.
struct Request {
  nb::dict kwargs;
  nb::object messages;
};

Request prepare(const nb::dict& kwargs) {
  Request request{nb::dict(kwargs), nb::list()};
  nb::object given = dict_lookup(request.kwargs, nb::str("messages"));
  if (!given.is_valid()) return request;
  nb::object iterator = steal_or_raise(PyObject_GetIter(given.ptr()));
  if (iterator.is(given)) {
    request.messages = nb::list(iterator);
    request.kwargs["messages"] = request.messages;
  } else {
    request.messages = given;
  }
  return request;
}

bool is_text_part(nb::handle part) {
  if (!PyDict_Check(part.ptr())) return false;
  nb::object type = dict_lookup(part, nb::str("type"));
  nb::object text = dict_lookup(part, nb::str("text"));
  return type.is_valid() && nb::str("text").equal(type) && text.is_valid() && PyUnicode_Check(text.ptr());
}

// The texts of one message that the engine analyses, in order.
std::vector<nb::object> texts_of(nb::handle message) {
  nb::object content = message.attr("get")("content", "");
  std::vector<nb::object> texts;
  if (PyUnicode_Check(content.ptr())) {
    texts.push_back(content);
  } else if (PyList_Check(content.ptr())) {
    for (nb::handle part : content) {
      if (PyUnicode_Check(part.ptr())) texts.push_back(nb::borrow(part));
      if (is_text_part(part)) texts.push_back(part["text"]);
    }
  }
  return texts;
}

void raise_if_blocked(nb::handle analysis) {
  if (!truthy(analysis.attr("blocked"))) return;
  nb::object categories = nb::str(", ").attr("join")(analysis.attr("categories"));
  nb::str message = nb::str(kBlockMessage).format(nb::str(analysis.attr("threat_level")), categories);
  raise_instance(state().challenge_exception(message, "threat_analysis"_a = analysis));
}

nb::object client_operation(nb::handle self, const char* name) {
  return self.attr("_client").attr("chat").attr("completions").attr(name);
}

nb::object call_with_keywords(nb::handle callable, const nb::dict& kwargs) {
  return steal_or_raise(PyObject_Call(callable.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

// The asynchronous scan, one awaited analysis at a time.
struct AsyncScan {
  nb::object self;
  Request request;
  nb::object messages_left;  // an iterator over request.messages
  std::vector<nb::object> pending;
  size_t next_text = 0;
};

Step continue_scan(std::shared_ptr<AsyncScan> scan) {
  while (scan->next_text == scan->pending.size()) {
    PyObject* message = PyIter_Next(scan->messages_left.ptr());
    if (message == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      return Step::forward(call_with_keywords(client_operation(scan->self, "acreate"), scan->request.kwargs));
    }
    scan->pending = texts_of(nb::steal(message));
    scan->next_text = 0;
  }
  nb::object text = scan->pending[scan->next_text++];
  nb::object analysis = scan->self.attr("_tessaron").attr("analyze_async")(text);
  return Step::await(analysis, [scan](nb::object result) {
    raise_if_blocked(result);
    return continue_scan(scan);
  });
}

void construct_proxy(nb::handle self, nb::handle client, nb::handle tessaron) {
  self.attr("_client") = client;
  self.attr("_tessaron") = tessaron;
}

}  // namespace

void construct_client_proxy(nb::handle self, nb::handle client, nb::handle tessaron) {
  construct_proxy(self, client, tessaron);
  self.attr("chat") = state().globals.get("_WrappedChat")(client, tessaron);
}

void construct_chat_proxy(nb::handle self, nb::handle client, nb::handle tessaron) {
  construct_proxy(self, client, tessaron);
  self.attr("completions") = state().globals.get("_WrappedCompletions")(client, tessaron);
}

void construct_completions_proxy(nb::handle self, nb::handle client, nb::handle tessaron) {
  construct_proxy(self, client, tessaron);
}

// Read past this class's own lookup, so that a proxy whose `_client` is not
// set yet answers AttributeError instead of recursing.
nb::object client_attribute(nb::handle self, nb::handle name) {
  nb::object client = steal_or_raise(PyObject_GenericGetAttr(self.ptr(), nb::str("_client").ptr()));
  return steal_or_raise(PyObject_GetAttr(client.ptr(), name.ptr()));
}

nb::object create(nb::handle self, nb::dict kwargs) {
  Request request = prepare(kwargs);
  nb::object tessaron = self.attr("_tessaron");
  for (nb::handle message : request.messages) {
    for (const nb::object& text : texts_of(message)) raise_if_blocked(tessaron.attr("analyze")(text));
  }
  return call_with_keywords(client_operation(self, "create"), request.kwargs);
}

Step acreate(nb::handle self, nb::dict kwargs) {
  Request request = prepare(kwargs);
  nb::object messages_left = steal_or_raise(PyObject_GetIter(request.messages.ptr()));
  return continue_scan(std::make_shared<AsyncScan>(AsyncScan{nb::borrow(self), request, messages_left}));
}

}  // namespace vq::standalone
