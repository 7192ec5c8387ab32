// Host surface of the self-hosted facade: a plain host class whose methods
// are the functions of facade.h.
#include <nanobind/nanobind.h>

#include <string>

#include "common/coroutine.h"
#include "common/host_class.h"
#include "common/module_entry.h"
#include "sdk/onprem_facade/facade.h"
#include "sdk/onprem_facade/inter_agent_scan.h"

namespace nb = nanobind;
namespace facade = vq::onprem_facade;

namespace {

// The operations that hand their arguments on to the engine unread. Their
// stub gives the engine's own parameters and result, the engine being the
// one this package ships (_engine/tessaron.py).
struct ForwardedOperation {
  const char* name;
  const char* parameters;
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
std::string engine_analysis_signature(const char* parameters) {
  return std::string(parameters) + " -> velquora_tessaron_selfhost._engine.tessaron.ThreatAnalysis";
}

nb::object forwarding_any(const ForwardedOperation& operation) {
  const char* name = operation.name;
  const std::string qualname = std::string("SelfHostedTessaron.") + name;
  return vq::coroutine_method(
      name, qualname.c_str(),
      [name](nb::handle self, nb::args args, nb::kwargs kwargs) {
        return facade::forward_any(name, self, args, kwargs);
      },
      engine_analysis_signature(operation.parameters).c_str(), operation.doc);
}

nb::dict class_namespace() {
  nb::dict ns;
  ns["__doc__"] =
      "The full multi-layer engine inside the application's own process.\n\n"
      "Construct, await initialize(), await the analysis operations, then call shutdown().";
  ns["__init__"] = nb::cpp_function(
      [](nb::handle self, nb::handle public_models_dir) { facade::construct(self, public_models_dir); },
      nb::is_method(), nb::name("__init__"), nb::kw_only(),
      nb::arg("public_models_dir").none() = nb::none(),
      nb::sig("def __init__(self, *, public_models_dir: pathlib.Path | str | None = None) -> None"));
  ns["initialize"] = vq::coroutine_method(
      "initialize", "SelfHostedTessaron.initialize", &facade::initialize,
      "(self) -> None",
      "Stages the engine's assets directory, creates the engine and awaits its start.");
  ns["_require_engine"] = nb::cpp_function(&facade::require_engine, nb::is_method(),
                                           nb::name("_require_engine"));
  ns["analyze"] = vq::coroutine_method(
      "analyze", "SelfHostedTessaron.analyze", &facade::analyze,
      engine_analysis_signature(
          "(self, text: str, *, context: dict[str, typing.Any] | None = None, **kwargs: typing.Any)")
          .c_str(),
      "Pre-flight: full multi-layer analysis of an input (text plus the engine's optional "
      "keywords, images among them); returns the engine's ThreatAnalysis.");
  ns["analyze_response"] = vq::coroutine_method(
      "analyze_response", "SelfHostedTessaron.analyze_response", &facade::analyze_response,
      engine_analysis_signature(
          "(self, *, response: str = '', context: dict[str, typing.Any] | None = None, **kwargs: typing.Any)")
          .c_str(),
      "Post-flight: scan a model response (jailbreak compliance, leaks, \u2026).");
  for (const ForwardedOperation& operation : kForwardedOperations) {
    ns[operation.name] = forwarding_any(operation);
  }
  ns["scan_inter_agent_message"] = vq::coroutine_method(
      "scan_inter_agent_message", "SelfHostedTessaron.scan_inter_agent_message",
      &facade::scan_inter_agent_message,
      "(self, message: str, *, sender_id: str | None = None, signature: str | None = None, "
      "nonce: str | None = None, timestamp: float | None = None, recipient_id: str | None = None, "
      "claimed_role: str | None = None, framework: str | None = None, "
      "registry: list[dict[str, typing.Any]] | None = None) -> "
      "velquora_tessaron_selfhost._engine.analyzers.peer_memo_vetter.PeerMemoVerdict",
      "Layer 18: the identity gate and content scan of a message one agent sends another.\n\n"
      "With `registry`, a list of {\"agent_id\", \"public_key\", and optionally \"key_format\", "
      "\"key_id\", \"not_after\", \"allowed_roles\"}, the sender is proved by its Ed25519 "
      "signature; without it only the content is scanned. Returns the validator's answer "
      "unchanged.");
  ns["scan_documents"] = vq::coroutine_method(
      "scan_documents", "SelfHostedTessaron.scan_documents", &facade::scan_documents,
      "(self, documents: list[dict[str, typing.Any]]) -> list[dict[str, typing.Any]]",
      "Screens a batch of documents at the ingestion boundary: scan all, flag the bad, "
      "continue.\n\n"
      "`documents` is a list of {\"filename\": str, \"data\": bytes}. Each is extracted with "
      "the bounded, child-process-isolated DocumentRouter and analysed with source type "
      "\"document\". Returns one map per document, in order: scanned (filename, status, text, "
      "chars, result) or skipped (filename, status, reason). One bad document never fails "
      "the batch.");
  ns["shutdown"] =
      nb::cpp_function(&facade::shutdown, nb::is_method(), nb::name("shutdown"),
                       "Removes the assets directory early; it is also removed at process exit.");
  return ns;
}

}  // namespace

VQ_MODULE(onprem_facade, m) {
  vq::register_coroutine_types(m);
  m.doc() = "The self-hosted facade: one entry that owns the engine and forwards every analysis.";
  facade::name_package_modules(m);

  vq::define_function(m, "_load_analyzer", &facade::load_analyzer,
                      "The analyzer module `name`, from the development engine package when "
                      "this package lacks it.",
                      nb::arg("name").none());
  vq::define_host_class(m, "SelfHostedTessaron", class_namespace());
}
