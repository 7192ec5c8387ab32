// Host surface of the community engine: the module body's steps in order,
// and argument conversion for the classes of learner.h and detector.h.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "_engine/standalone_engine/detector.h"
#include "_engine/standalone_engine/engine.h"
#include "_engine/standalone_engine/learner.h"
#include "_engine/standalone_engine/module_state.h"
#include "_engine/standalone_engine/proxies.h"
#include "common/call_shape.h"
#include "common/coroutine.h"
#include "common/host_class.h"
#include "common/imports.h"
#include "common/module_entry.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace se = vq::standalone;

namespace {

constexpr const char* kModuleDoc =
    "Velquora Tessaron, community edition.\n\n"
    "Detection by regex patterns and phrase fingerprints alone, with no machine-learning "
    "dependencies. Covers six categories aligned with the OWASP Top 10 for LLM applications: "
    "instructionOverride, jailbreakActivation, safetyBypass, roleHijacking, systemPromptLeaks "
    "and encodingEvasion.\n\n"
    "The API tier adds 90+ categories, full semantic embeddings, agentic pipeline protection "
    "and multi-turn analysis. API contract: the class names and method signatures here are "
    "those of the API tier, so code written against this module works unchanged with it.";

constexpr const char* kLexiconNames[] = {"HAZARD_LEXICON",           "ThreatSeverity",
                                         "get_all_patterns",         "get_semantic_fingerprints",
                                         "calculate_threat_score",   "determine_threat_level"};

void import_lexicon(nb::module_& m) {
  nb::object lexicon = vq::sibling_module(m, ".data.hazard_lexicon");
  for (const char* name : kLexiconNames) m.attr(name) = vq::import_name(lexicon, name);
  // The one imported constant, declared as a Python module declares it.
  nb::dict annotations;
  annotations["HAZARD_LEXICON"] = "dict[str, dict[str, Any]]";
  m.attr("__annotations__") = annotations;
}

void define_learner(nb::module_& m) {
  nb::class_<se::HashLearner>(
      m, "_HashBasedLearner", nb::dynamic_attr(),
      "Closed-loop adversarial learner (community edition): SHA-256 digests of confirmed "
      "threats, normalised for case and white space.")
      .def(nb::init<>())
      .def_static("_normalise", &se::normalise, "text"_a.none())
      .def("_digest", [](const se::HashLearner&, nb::handle text) { return se::digest(text); },
           "text"_a.none())
      .def("record_threat", &se::HashLearner::record_threat, "text"_a.none())
      .def("is_known_threat", &se::HashLearner::is_known_threat, "text"_a.none())
      .def_prop_ro("known_count", &se::HashLearner::known_count)
      .def_prop_ro("_hashes", &se::HashLearner::hashes);
}

void define_detector(nb::module_& m, const se::ModuleState& state) {
  nb::class_<se::CommunityDetector> detector(
      m, "_CommunityDetector", nb::dynamic_attr(),
      "Two-layer threat detector: regex patterns (layer 1), then phrase fingerprints matched "
      "by word overlap (layer 2).");
  detector.attr("_MITIGATOR_ROLES") = state.mitigator_roles;
  detector.def(nb::init<>())
      .def("scan", &se::CommunityDetector::scan, "text"_a.none(),
           "source_type"_a.none() = "user_input")
      .def("_layer1_regex", &se::CommunityDetector::regex_layer, "text"_a.none())
      .def("_layer2_fingerprint", &se::CommunityDetector::fingerprint_layer, "text"_a.none())
      .def_prop_ro("_compiled", &se::CommunityDetector::compiled)
      .def_prop_ro("_fingerprints", &se::CommunityDetector::fingerprints);
}

// ---- host classes (common/host_class.h)

nb::dict class_namespace(const char* doc) {
  nb::dict ns;
  ns["__doc__"] = doc;
  return ns;
}

// A class's `__annotations__` of one instance attribute, as a Python class
// declares the attributes that its __init__ sets.
nb::dict attribute_types(const char* name, const char* type) {
  nb::dict annotations;
  annotations[name] = type;
  return annotations;
}

template <typename F, typename... Extra>
nb::object method(const char* name, F&& body, const Extra&... extra) {
  return nb::cpp_function(std::forward<F>(body), nb::is_method(), nb::name(name), extra...);
}

// ---- coroutine methods ------------------------------------------------------

nb::object executor_coroutine(const char* name, const char* qualname, const char* operation,
                              const char* first, const char* signature, const char* doc) {
  const vq::CallShape shape{.qualname = qualname, .positional = {first, "metadata"}, .required = 1};
  return vq::coroutine_method(
      name, qualname,
      [shape, qualname, operation](nb::handle self, nb::args args, nb::kwargs kwargs) {
        std::vector<nb::object> bound = shape.bind(args, kwargs);
        return se::in_executor(self, operation, qualname, bound[0], bound[1]);
      },
      signature, doc);
}

nb::object tool_scan_coroutine(const char* name, const char* qualname, const char* operation,
                               const char* subject, const char* signature, const char* doc) {
  const vq::CallShape shape{
      .qualname = qualname, .positional = {"tool_name", subject, "metadata"}, .required = 2};
  return vq::coroutine_method(
      name, qualname,
      [shape, qualname, operation](nb::handle self, nb::args args, nb::kwargs kwargs) {
        std::vector<nb::object> bound = shape.bind(args, kwargs);
        return se::on_loop(self, operation, qualname, nb::make_tuple(bound[0], bound[1], bound[2]));
      },
      signature, doc);
}

// ---- Tessaron ----------------------------------------------------------------

void define_engine(nb::module_& m) {
  nb::dict ns = class_namespace(
      "Velquora Tessaron, community edition.\n\n"
      "Drop-in replacement for the API-tier engine with the same public interface: detection by "
      "regex patterns and by digests of confirmed threats, without machine-learning dependencies.");
  ns["__init__"] = method("__init__", &se::construct_engine, "api_key"_a.none() = nb::none(),
                          "config"_a.none() = nb::none(),
                          nb::sig("def __init__(self, api_key: str | None = None, "
                                  "config: TessaronConfig | None = None) -> None"));
  ns["analyze"] = method("analyze", &se::analyze, "text"_a.none(), "metadata"_a.none() = nb::none(),
                         nb::sig("def analyze(self, text: str, metadata: dict[str, typing.Any] | None = None) "
                                 "-> ThreatAnalysis"),
                         "Analyse a text; returns a ThreatAnalysis with action ALLOW or BLOCK.");
  ns["analyze_async"] = executor_coroutine(
      "analyze_async", "Tessaron.analyze_async", "analyze", "text",
      "(self, text: str, metadata: dict[str, typing.Any] | None = None) -> ThreatAnalysis",
      "analyze() on the event loop's default executor.");
  ns["analyze_html"] = method("analyze_html", &se::analyze_html, "html"_a.none(),
                              "metadata"_a.none() = nb::none(),
                              nb::sig("def analyze_html(self, html: str, "
                                      "metadata: dict[str, typing.Any] | None = None) -> ThreatAnalysis"),
                              "Strip the markup of a page and analyse its text as web content.");
  ns["analyze_html_async"] = executor_coroutine(
      "analyze_html_async", "Tessaron.analyze_html_async", "analyze_html", "html",
      "(self, html: str, metadata: dict[str, typing.Any] | None = None) -> ThreatAnalysis",
      "analyze_html() on the event loop's default executor.");
  ns["analyze_response"] = method(
      "analyze_response",
      [](nb::handle self, nb::handle response, nb::handle, nb::handle metadata) {
        return se::analyze_response(self, response, metadata);
      },
      "response"_a.none(), "original_prompt"_a.none() = nb::none(), "metadata"_a.none() = nb::none(),
      nb::sig("def analyze_response(self, response: str, original_prompt: str | None = None, "
              "metadata: dict[str, typing.Any] | None = None) -> OutputAnalysisResult"),
      "Analyse a model response; returns an OutputAnalysisResult.");
  ns["scan_tool_call"] = method(
      "scan_tool_call", [](nb::handle self, nb::handle, nb::handle, nb::handle) { return se::scan_tool_call(self); },
      "tool_name"_a.none(), "tool_input"_a.none(), "metadata"_a.none() = nb::none(),
      nb::sig("def scan_tool_call(self, tool_name: str, tool_input: object, "
              "metadata: dict[str, typing.Any] | None = None) -> ToolCallScanResult"),
      "Community edition: allows every tool call (agentic protection requires the API tier).");
  ns["scan_tool_output"] = method(
      "scan_tool_output",
      [](nb::handle self, nb::handle, nb::handle, nb::handle) { return se::scan_tool_output(self); },
      "tool_name"_a.none(), "tool_output"_a.none(), "metadata"_a.none() = nb::none(),
      nb::sig("def scan_tool_output(self, tool_name: str, tool_output: object, "
              "metadata: dict[str, typing.Any] | None = None) -> ToolOutputScanResult"),
      "Community edition: allows every tool output (output scanning requires the API tier).");
  ns["scan_tool_call_async"] = tool_scan_coroutine(
      "scan_tool_call_async", "Tessaron.scan_tool_call_async", "scan_tool_call", "tool_input",
      "(self, tool_name: str, tool_input: object, metadata: dict[str, typing.Any] | None = None) "
      "-> ToolCallScanResult",
      "scan_tool_call() as a coroutine.");
  ns["scan_tool_output_async"] = tool_scan_coroutine(
      "scan_tool_output_async", "Tessaron.scan_tool_output_async", "scan_tool_output", "tool_output",
      "(self, tool_name: str, tool_output: object, metadata: dict[str, typing.Any] | None = None) "
      "-> ToolOutputScanResult",
      "scan_tool_output() as a coroutine.");
  ns["record_confirmed_threat"] = method("record_confirmed_threat", &se::record_confirmed_threat, "text"_a.none(),
                                         nb::sig("def record_confirmed_threat(self, text: str) -> None"),
                                         "Remember a confirmed threat; its repetitions block at once.");
  // The proxy is no instance of the client's type, and its `chat` is a proxy
  // of its own that offers only completions.create and acreate, so it is
  // typed as itself; the client's other attributes come through untyped.
  ns["wrap"] = method("wrap", &se::wrap, "client"_a.none(),
                      nb::sig("def wrap(self, client: object) -> _WrappedClient"),
                      "Wrap a chat-completions client so that every request is analysed first.");
  ns["__repr__"] = method("__repr__", &se::engine_repr);
  vq::define_host_class(m, "Tessaron", ns);
}

// ---- client proxies ----------------------------------------------------------

// acreate(self, **kwargs)
const vq::CallShape kAcreateShape{.qualname = "_WrappedCompletions.acreate", .collects_keywords = true};

void define_proxies(nb::module_& m) {
  nb::dict client = class_namespace(
      "Transparent proxy that runs Tessaron.analyze() before every chat completion request and "
      "raises ThreatChallengeException if blocked.");
  client["__annotations__"] = attribute_types("chat", "_WrappedChat");
  client["__init__"] = method("__init__", &se::construct_client_proxy, "client"_a.none(), "tessaron"_a.none(),
                              nb::sig("def __init__(self, client: object, tessaron: Tessaron) -> None"));
  client["__getattr__"] = method("__getattr__", &se::client_attribute, "name"_a,
                                 nb::sig("def __getattr__(self, name: str) -> typing.Any"));
  vq::define_host_class(m, "_WrappedClient", client);

  nb::dict chat = class_namespace("The `chat` attribute of a wrapped client.");
  chat["__annotations__"] = attribute_types("completions", "_WrappedCompletions");
  chat["__init__"] = method("__init__", &se::construct_chat_proxy, "client"_a.none(), "tessaron"_a.none(),
                            nb::sig("def __init__(self, client: object, tessaron: Tessaron) -> None"));
  vq::define_host_class(m, "_WrappedChat", chat);

  nb::dict completions = class_namespace("The `chat.completions` attribute of a wrapped client.");
  completions["__init__"] =
      method("__init__", &se::construct_completions_proxy, "client"_a.none(), "tessaron"_a.none(),
             nb::sig("def __init__(self, client: object, tessaron: Tessaron) -> None"));
  // The client's own result, whatever its type.
  completions["create"] = method(
      "create", [](nb::handle self, nb::kwargs kwargs) { return se::create(self, kwargs); },
      nb::sig("def create(self, **kwargs: typing.Any) -> typing.Any"),
      "Analyse every message, then call the client's create.");
  completions["acreate"] = vq::coroutine_method(
      "acreate", "_WrappedCompletions.acreate",
      [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        return se::acreate(self, nb::borrow<nb::dict>(kAcreateShape.bind(args, kwargs)[0]));
      },
      "(self, **kwargs: typing.Any) -> typing.Any", "Analyse every message, then await the client's acreate.");
  vq::define_host_class(m, "_WrappedCompletions", completions);
}

// ---- module functions --------------------------------------------------------

struct Provider {
  const char* name;
  const char* doc;
  bool warns;  // community stubs say first that only text content is wrapped
};

constexpr Provider kProviders[] = {
    {"protect_openai", "Wrap an OpenAI client with Tessaron protection.", false},
    {"protect_xai", "Wrap an xAI / Grok client with Tessaron protection.", false},
    {"protect_deepseek", "Wrap a DeepSeek client with Tessaron protection.", false},
    {"protect_mistral", "Wrap a Mistral AI client with Tessaron protection.", false},
    {"protect_perplexity",
     "Wrap a Perplexity Sonar client with Tessaron protection.\n\n"
     "Tessaron scans the user-supplied prompt before it reaches Perplexity. Web content fetched "
     "inside Perplexity's inference pipeline is outside the API boundary; full three-layer "
     "agentic protection requires the API tier.",
     false},
    {"protect_azure", "Wrap an Azure OpenAI client with Tessaron protection.", false},
    {"protect_gemini",
     "Community stub for Gemini protection.\n\n"
     "Full Gemini integration (streaming, function calling, multi-turn) is available in the API tier.",
     true},
    {"protect_bedrock", "Community stub for AWS Bedrock protection.\n\nFull integration requires the API tier.",
     true},
    {"protect_litellm", "Community stub for LiteLLM protection.\n\nFull integration requires the API tier.",
     true},
};

void define_functions(nb::module_& m) {
  vq::define_function(
      m, "analyze_text",
      [](nb::handle text, nb::handle api_key, nb::handle config) {
        return se::new_engine(api_key, config).attr("analyze")(text);
      },
      "One-shot text analysis \u2014 creates a Tessaron, scans, returns result.", "text"_a.none(),
      "api_key"_a.none() = nb::none(), "config"_a.none() = nb::none(),
      nb::sig("def analyze_text(text: str, api_key: str | None = None, "
              "config: TessaronConfig | None = None) -> ThreatAnalysis"));
  for (const Provider& provider : kProviders) {
    std::string warning = provider.warns ? std::string(provider.name) +
                                               ": community edition wraps text content only. " + se::kUpgradeNote
                                         : std::string();
    const std::string signature =
        "def " + std::string(provider.name) + "(client: object, api_key: str | None = None) -> _WrappedClient";
    // Bound by hand so that a wrong call fails in the host's words, as
    // "protect_openai() missing 1 required positional argument: 'client'".
    const vq::CallShape shape{
        .qualname = provider.name, .positional = {"client", "api_key"}, .required = 1, .takes_self = false};
    vq::define_function(
        m, provider.name,
        [warning, shape](nb::args args, nb::kwargs kwargs) {
          std::vector<nb::object> bound = shape.bind(args, kwargs);
          if (!warning.empty()) se::state().logger.warning(warning.c_str());
          return se::new_engine(bound[1], nb::none()).attr("wrap")(bound[0]);
        },
        provider.doc, nb::sig(signature.c_str()));
  }
}

}  // namespace

VQ_MODULE(standalone_engine, m) {
  m.doc() = kModuleDoc;
  import_lexicon(m);
  const se::ModuleState& state = se::load_module_state(m);
  vq::register_coroutine_types(m);
  define_learner(m);
  define_detector(m, state);
  define_engine(m);
  define_proxies(m);
  define_functions(m);
}
