// Host surface of the self-hosted facade: a plain host class whose methods
// are the functions of facade.h and of the two scans.
#include <nanobind/nanobind.h>

#include <string>

#include "common/coroutine.h"
#include "common/host_class.h"
#include "common/module_entry.h"
#include "common/parameters.h"
#include "sdk/onprem_facade/document_scan.h"
#include "sdk/onprem_facade/facade.h"
#include "sdk/onprem_facade/inter_agent_scan.h"

namespace nb = nanobind;
namespace facade = vq::onprem_facade;

namespace {

// The operations that hand their whole call on to the engine unread. Their
// stubs show the engine's own parameters and result, the engine being the
// one this package ships (_engine/tessaron.py); the engine checks the call.
struct ForwardedOperation {
  // Published on the class and also passed to facade::forward. The handler keeps this pointer, so
  // the text must outlive the class, as a string literal does.
  const char* name;
  // Ends at the closing parenthesis, because engine_analysis appends the arrow and the result
  // type.
  const char* parameters;  // as the stub shows them
  const char* doc;
};

constexpr ForwardedOperation kForwardedOperations[] = {
    {"analyze_html", "(self, html: str, context: dict[str, typing.Any] | None = None, **kwargs: typing.Any)",
     "Browser/DOM content analysis."},
    {"analyze_audio", "(self, audio: bytes = b'', **kwargs: typing.Any)", "Voice / audio threat analysis."},
    {"scan_tool_call", "(self, tool_name: str, args: typing.Any = None, **kwargs: typing.Any)",
     "Pre-execution gate for a single agent tool call (name + arguments)."},
    {"scan_tool_output", "(self, output: str, context: dict[str, typing.Any] | None = None, **kwargs: typing.Any)",
     "Scan a tool return value for indirect injection before it re-enters context."},
    {"scan_execution_plan", "(self, plan: typing.Any, session_id: str = 'default', **kwargs: typing.Any)",
     "Validate a compiled/parallel agent execution plan (Layer 17)."},
};

// The stub signature of an operation that answers with the engine's result.
std::string engine_analysis(const char* parameters) {
  // Returned by value, so a caller that takes c_str() must use it within the same full expression;
  // a stored pointer would dangle.
  return std::string(parameters) + " -> velquora_tessaron_selfhost._engine.tessaron.ThreatAnalysis";
}

// Turns one table row into an async method. The first half of the signature pair is null here,
// where analyze and analyze_response give a signature of their own, so the handler gets the call
// unsorted: call[0] is the tuple of positional arguments, call[1] the keywords. For example,
// scan_tool_call("search", args=x) arrives as ("search",) and {"args": x} and is forwarded in that
// shape. The defaults in the stub text are not filled in here.
void add_forwarded_operation(nb::handle ns, const ForwardedOperation& operation) {
  const std::string qualname = std::string("SelfHostedTessaron.") + operation.name;
  vq::add_async_method(
      ns, qualname.c_str(), {nullptr, engine_analysis(operation.parameters).c_str()},
      [name = operation.name](nb::handle self, const vq::Arguments& call) {
        // The closure copies the name pointer rather than referring to `operation`, since it runs
        // after this function has returned.
        return facade::forward(self, name, call[0], call[1]);
      },
      operation.doc);
}

// Builds the class body as a dict from attribute name to value, which the module entry hands to
// define_host_class. Plain methods are assigned into it directly; async ones go through
// add_async_method, which takes the dict and a qualified name.
nb::dict class_namespace() {
  nb::dict ns;
  ns["__doc__"] =
      "The full multi-layer engine inside the application's own process.\n\n"
      "Construct, await initialize(), await the analysis operations, then call shutdown().";
  ns["__init__"] = vq::method<"def __init__(self, *, public_models_dir: pathlib.Path | str | None = None) -> None">(
      &facade::construct);
  vq::add_async_method(
      ns, "SelfHostedTessaron.initialize", "(self) -> None",
      [](nb::handle self, const vq::Arguments&) { return facade::start(self); },
      "Stages the engine's assets directory, creates the engine and awaits its start.");
  ns["_require_engine"] = vq::method<"def _require_engine(self) -> typing.Any">(&facade::require_engine);
  // The engine receives the text by position, whichever way it came.
  vq::add_async_method(
      ns, "SelfHostedTessaron.analyze",
      {"(self, text, **kwargs)",
       engine_analysis("(self, text: str, *, context: dict[str, typing.Any] | None = None, **kwargs: typing.Any)")
           .c_str()},
      [](nb::handle self, const vq::Arguments& call) {
        // `text` is a named parameter, so call[0] is its value and not a tuple; forward expects a
        // tuple, hence the wrapping. A call analyze(text="hi", context=c) is forwarded as ("hi",)
        // and {"context": c}.
        return facade::forward(self, "analyze", nb::make_tuple(call[0]), call[1]);
      },
      "Pre-flight: full multi-layer analysis of an input (text plus the engine's optional "
      "keywords, images among them); returns the engine's ThreatAnalysis.");
  vq::add_async_method(
      ns, "SelfHostedTessaron.analyze_response",
      {"(self, **kwargs)", engine_analysis("(self, *, response: str = '', context: dict[str, typing.Any] | None = "
                                           "None, **kwargs: typing.Any)")
                               .c_str()},
      [](nb::handle self, const vq::Arguments& call) {
        // The signature names nothing besides self and the keywords, so the keywords are call[0]
        // here, not call[1], and the positional tuple is empty. `response` travels among them
        // unread.
        return facade::forward(self, "analyze_response", nb::tuple(), call[0]);
      },
      "Post-flight: scan a model response (jailbreak compliance, leaks, \u2026).");
  // A new pass-through operation needs just a row in the table; one that must rearrange its
  // arguments needs its own handler, like the two above.
  for (const ForwardedOperation& operation : kForwardedOperations) add_forwarded_operation(ns, operation);
  // The scan function serves as the handler itself, without a lambda, so it receives all the
  // arguments and must read them in the order that kScanInterAgentSignature declares.
  vq::add_async_method(
      ns, "SelfHostedTessaron.scan_inter_agent_message", facade::kScanInterAgentSignature,
      &facade::scan_inter_agent_message,
      "Layer 18: the identity gate and content scan of a message one agent sends another.\n\n"
      "With `registry`, a list of {\"agent_id\", \"public_key\", and optionally \"key_format\", "
      "\"key_id\", \"not_after\", \"allowed_roles\"}, the sender is proved by its Ed25519 "
      "signature; without it only the content is scanned. Returns the validator's answer "
      "unchanged.");
  // One signature is given instead of a pair, and its single parameter after self arrives as
  // call[0].
  vq::add_async_method(
      ns, "SelfHostedTessaron.scan_documents",
      "(self, documents: list[dict[str, typing.Any]]) -> list[dict[str, typing.Any]]",
      [](nb::handle self, const vq::Arguments& call) { return facade::scan_documents(self, call[0]); },
      "Screens a batch of documents at the ingestion boundary: scan all, flag the bad, "
      "continue.\n\n"
      "`documents` is a list of {\"filename\": str, \"data\": bytes}. Each is extracted with "
      "the bounded, child-process-isolated DocumentRouter and analysed with source type "
      "\"document\". Returns one map per document, in order: scanned (filename, status, text, "
      "chars, result) or skipped (filename, status, reason). One bad document never fails "
      "the batch.");
  // A plain method, unlike initialize: it acts when called and leaves nothing to await.
  ns["shutdown"] = vq::method<"def shutdown(self) -> None">(
      &facade::shutdown, "Removes the assets directory early; it is also removed at process exit.");
  return ns;
}

}  // namespace

VQ_MODULE(onprem_facade, m) {
  vq::register_coroutine_types(m);
  m.doc() = "The self-hosted facade: one entry that owns the engine and forwards every analysis.";
  facade::name_package_modules(m);

  vq::define_function<"def _load_analyzer(name: str) -> types.ModuleType">(
      m, &facade::load_analyzer,
      "The analyzer module `name`, from the development engine package when this package lacks it.");
  // The namespace is complete before the class is made from it, so a method added to
  // class_namespace needs no further registration here.
  vq::define_host_class(m, "SelfHostedTessaron", class_namespace());
}
