// Chat-completion client proxies: `_WrappedClient` stands in front of an
// application's LLM client, `_WrappedChat` and `_WrappedCompletions` give it
// the `chat.completions` path, and every request made through
// `chat.completions.create` / `acreate` has the text of each message
// analysed by the engine first. A blocked message raises
// ThreatChallengeException and the request is not sent; otherwise the
// client's own call receives a copy of the keyword arguments and its result
// is returned unchanged. Every other attribute of the outer proxy is the
// client's own, unscanned.
//
// Messages are read once: an iterator (a generator) is taken as a list,
// scanned and forwarded as that list; other collections pass as given. Content is text, or a list of content parts
// whose text parts (plain strings and {"type": "text", "text": ...}) are
// analysed; other parts and other content pass.
#pragma once

#include <nanobind/nanobind.h>

#include "common/coroutine.h"

namespace vq::standalone {

namespace nb = nanobind;

// The three constructors: `_client`, `_tessaron`, then the next proxy.
void construct_client_proxy(nb::handle self, nb::handle client, nb::handle tessaron);
void construct_chat_proxy(nb::handle self, nb::handle client, nb::handle tessaron);
void construct_completions_proxy(nb::handle self, nb::handle client, nb::handle tessaron);

// `_WrappedClient.__getattr__`: the wrapped client's attribute `name`.
nb::object client_attribute(nb::handle self, nb::handle name);

nb::object create(nb::handle self, nb::dict kwargs);
// The body of the coroutine that does the same with `analyze_async` and the
// client's `acreate` (common/coroutine.h).
Step acreate(nb::handle self, nb::dict kwargs);

}  // namespace vq::standalone
