// Host surface of the self-hosted facade: a plain host class whose methods
// are the functions of facade.h.
#include <nanobind/nanobind.h>

#include "common/coroutine.h"
#include "common/host_class.h"
#include "sdk/onprem_facade/facade.h"
#include "sdk/onprem_facade/inter_agent_scan.h"

namespace nb = nanobind;
namespace facade = vq::onprem_facade;

namespace {

// Without a `signature` the stub shows the method taking anything, as the
// operations that hand their arguments on to the engine unread do.
nb::object coroutine(const char* name, const char* qualname, vq::CoroutineImpl impl,
                     const char* doc, const char* signature = nullptr) {
  nb::object method = vq::coroutine_method(name, qualname, std::move(impl), signature);
  method.attr("__doc__") = doc;
  return method;
}

vq::CoroutineImpl forwarding_any(const char* operation) {
  return [operation](nb::handle self, nb::args args, nb::kwargs kwargs) {
    return facade::forward_any(operation, self, args, kwargs);
  };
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
  ns["initialize"] = coroutine(
      "initialize", "SelfHostedTessaron.initialize", &facade::initialize,
      "Stages the engine's assets directory, creates the engine and awaits its start.",
      "(self) -> None");
  ns["_require_engine"] = nb::cpp_function(&facade::require_engine, nb::is_method(),
                                           nb::name("_require_engine"));
  ns["analyze"] = coroutine(
      "analyze", "SelfHostedTessaron.analyze", &facade::analyze,
      "Pre-flight: full multi-layer analysis of an input (text plus the engine's optional "
      "keywords, images among them); returns the engine's ThreatAnalysis.",
      "(self, text: str, **kwargs: typing.Any) -> typing.Any");
  ns["analyze_response"] =
      coroutine("analyze_response", "SelfHostedTessaron.analyze_response",
                &facade::analyze_response,
                "Post-flight: scan a model response (jailbreak compliance, leaks, \u2026).",
                "(self, **kwargs: typing.Any) -> typing.Any");
  ns["analyze_html"] = coroutine("analyze_html", "SelfHostedTessaron.analyze_html",
                                 forwarding_any("analyze_html"), "Browser/DOM content analysis.");
  ns["analyze_audio"] = coroutine("analyze_audio", "SelfHostedTessaron.analyze_audio",
                                  forwarding_any("analyze_audio"), "Voice / audio threat analysis.");
  ns["scan_tool_call"] = coroutine(
      "scan_tool_call", "SelfHostedTessaron.scan_tool_call", forwarding_any("scan_tool_call"),
      "Pre-execution gate for a single agent tool call (name + arguments).");
  ns["scan_tool_output"] = coroutine(
      "scan_tool_output", "SelfHostedTessaron.scan_tool_output", forwarding_any("scan_tool_output"),
      "Scan a tool return value for indirect injection before it re-enters context.");
  ns["scan_execution_plan"] = coroutine(
      "scan_execution_plan", "SelfHostedTessaron.scan_execution_plan",
      forwarding_any("scan_execution_plan"),
      "Validate a compiled/parallel agent execution plan (Layer 17).");
  ns["scan_inter_agent_message"] = coroutine(
      "scan_inter_agent_message", "SelfHostedTessaron.scan_inter_agent_message",
      &facade::scan_inter_agent_message,
      "Layer 18: the identity gate and content scan of a message one agent sends another.\n\n"
      "With `registry`, a list of {\"agent_id\", \"public_key\", and optionally \"key_format\", "
      "\"key_id\", \"not_after\", \"allowed_roles\"}, the sender is proved by its Ed25519 "
      "signature; without it only the content is scanned. Returns the validator's answer "
      "unchanged.",
      "(self, message: str, *, sender_id: str | None = None, signature: str | None = None, "
      "nonce: str | None = None, timestamp: float | None = None, recipient_id: str | None = None, "
      "claimed_role: str | None = None, framework: str | None = None, "
      "registry: list[dict[str, typing.Any]] | None = None) -> typing.Any");
  ns["scan_documents"] = coroutine(
      "scan_documents", "SelfHostedTessaron.scan_documents", &facade::scan_documents,
      "Screens a batch of documents at the ingestion boundary: scan all, flag the bad, "
      "continue.\n\n"
      "`documents` is a list of {\"filename\": str, \"data\": bytes}. Each is extracted with "
      "the bounded, child-process-isolated DocumentRouter and analysed with source type "
      "\"document\". Returns one map per document, in order: scanned (filename, status, text, "
      "chars, result) or skipped (filename, status, reason). One bad document never fails "
      "the batch.",
      "(self, documents: list[dict[str, typing.Any]]) -> list[dict[str, typing.Any]]");
  ns["shutdown"] =
      nb::cpp_function(&facade::shutdown, nb::is_method(), nb::name("shutdown"),
                       "Removes the assets directory early; it is also removed at process exit.");
  return ns;
}

}  // namespace

NB_MODULE(onprem_facade, m) {
  vq::register_coroutine_types(m);
  m.doc() = "The self-hosted facade: one entry that owns the engine and forwards every analysis.";

  m.def("_load_analyzer", &facade::load_analyzer, nb::arg("name").none(),
        "The analyzer module `name`, from the development engine package when this package "
        "lacks it.");
  vq::define_host_class(m, "SelfHostedTessaron", class_namespace());
}
