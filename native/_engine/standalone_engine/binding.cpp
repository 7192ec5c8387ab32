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
#include "common/parameters.h"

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

// Each name is looked up in the lexicon module at load, so an entry here has to exist there under
// the same spelling.
constexpr const char* kLexiconNames[] = {"HAZARD_LEXICON",           "ThreatSeverity",
                                         "get_all_patterns",         "get_semantic_fingerprints",
                                         "calculate_threat_score",   "determine_threat_level"};

// Copies the lexicon's objects onto this module as its own attributes. It runs before
// load_module_state, so the names are already bound on the module handed to that step.
void import_lexicon(nb::module_& m) {
  nb::object lexicon = vq::sibling_module(m, ".data.hazard_lexicon");
  for (const char* name : kLexiconNames) m.attr(name) = vq::import_name(lexicon, name);
  // The one imported constant, declared as a Python module declares it.
  nb::dict annotations;
  annotations["HAZARD_LEXICON"] = "dict[str, dict[str, Any]]";
  // This assignment replaces the module's whole annotation dict, so a further annotated constant
  // belongs in the dict above; a second assignment elsewhere would drop HAZARD_LEXICON.
  m.attr("__annotations__") = annotations;
}

void define_learner(nb::module_& m) {
  // The `.none()` marks let None through to the learner's own functions, where nanobind would
  // otherwise refuse it with a TypeError. `dynamic_attr` gives instances a `__dict__`, so host
  // code can set attributes of its own on them. `digest` is a free function that needs no learner;
  // the lambda takes the instance and ignores it, so that `_digest` is still called as a method.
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

// Needs the loaded module state for the class attribute below, so it cannot run before
// load_module_state. The two layers are bound separately as well as through `scan`, which lets
// host code run one layer alone.
void define_detector(nb::module_& m, const se::ModuleState& state) {
  nb::class_<se::CommunityDetector> detector(
      m, "_CommunityDetector", nb::dynamic_attr(),
      "Two-layer threat detector: regex patterns (layer 1), then phrase fingerprints matched "
      "by word overlap (layer 2).");
  // Set on the class and not in the constructor, so detectors share the one value taken from the
  // module state.
  detector.attr("_MITIGATOR_ROLES") = state.mitigator_roles;
  // The default applies only when `source_type` is left out: `scan(text)` scans as "user_input",
  // while an explicit None is accepted and reaches the detector as None.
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
  // Python takes a class's docstring from this key, so it is in place before define_host_class
  // builds the class.
  ns["__doc__"] = doc;
  return ns;
}

// A class's `__annotations__` of one instance attribute, as a Python class
// declares the attributes that its __init__ sets.
nb::dict attribute_types(const char* name, const char* type) {
  nb::dict annotations;
  // The type is stored as text and not looked up here, so `_WrappedClient` can name `_WrappedChat`
  // before that class has been defined.
  annotations[name] = type;
  return annotations;
}

// ---- Tessaron ----------------------------------------------------------------

// The methods that have an async twin. A twin takes its method's parameters
// and gives its result, so its signature text is the method's from the
// parameter list on.
constexpr vq::SignatureText kAnalyze{
    "def analyze(self, text: str, metadata: dict[str, typing.Any] | None = None) -> ThreatAnalysis"};
constexpr vq::SignatureText kAnalyzeHtml{
    "def analyze_html(self, html: str, metadata: dict[str, typing.Any] | None = None) -> ThreatAnalysis"};
constexpr vq::SignatureText kScanToolCall{"def scan_tool_call(self, tool_name: str, tool_input: object, "
                                          "metadata: dict[str, typing.Any] | None = None) -> ToolCallScanResult"};
// The parameters after `self` arrive in the async twin as call[0], call[1] and call[2], so a
// change to their order or number here has to be matched in add_tool_scan_twin.
constexpr vq::SignatureText kScanToolOutput{"def scan_tool_output(self, tool_name: str, tool_output: object, "
                                            "metadata: dict[str, typing.Any] | None = None) -> ToolOutputScanResult"};

// Gives the tail of a method's signature that starts at its first parenthesis. For "def
// analyze(self, text: str, ..." that is index 11, so the result begins "(self, text: str, ...".
// The text must therefore contain a parenthesis.
template <size_t N>
constexpr const char* twin_signature(const vq::SignatureText<N>& method) {
  // The result points into the method's own text and is no copy, so the argument has to outlive
  // every use of it; the namespace-scope constants above do.
  return method.text + method.view().find('(');
}

// An async twin that runs `operation(first, metadata)` on the loop's default executor.
void add_executor_twin(nb::handle ns, const char* qualname, const char* operation, const char* signature,
                       const char* doc) {
  // The lambda captures only the pointer `operation`, not the characters, and runs long after this
  // function has returned. Callers must pass text that lives as long as the class, as the string
  // literals in define_engine do.
  vq::add_async_method(
      ns, qualname, signature,
      [operation](nb::handle self, const vq::Arguments& call) {
        // Exactly two arguments are forwarded, so this helper fits only methods whose parameters
        // after `self` are one input and the metadata. A third parameter would be bound from the
        // signature and then lost here.
        return se::in_executor(self, operation, call[0], call[1]);
      },
      doc);
}

// An async twin that calls the tool scan `operation` on the loop itself.
void add_tool_scan_twin(nb::handle ns, const char* qualname, const char* operation, const char* signature,
                        const char* doc) {
  // `operation` is again captured as a bare pointer and must stay valid for the life of the class.
  vq::add_async_method(
      ns, qualname, signature,
      [operation](nb::handle self, const vq::Arguments& call) {
        return se::on_loop(self, operation, call[0], call[1], call[2]);
      },
      doc);
}

// Collects the methods in a namespace dict and turns that into the class in the last step, so each
// entry has to be added before define_host_class is called.
void define_engine(nb::module_& m) {
  nb::dict ns = class_namespace(
      "Velquora Tessaron, community edition.\n\n"
      "Drop-in replacement for the API-tier engine with the same public interface: detection by "
      "regex patterns and by digests of confirmed threats, without machine-learning dependencies.");
  ns["__init__"] = vq::method<"def __init__(self, api_key: str | None = None, "
                              "config: TessaronConfig | None = None) -> None">(&se::construct_engine);
  ns["analyze"] =
      vq::method<kAnalyze>(&se::analyze, "Analyse a text; returns a ThreatAnalysis with action ALLOW or BLOCK.");
  // The operation name and the signature constant must refer to the same synchronous method: the
  // name selects what runs, while the constant decides which arguments the caller may pass.
  add_executor_twin(ns, "Tessaron.analyze_async", "analyze", twin_signature(kAnalyze),
                    "analyze() on the event loop's default executor.");
  ns["analyze_html"] =
      vq::method<kAnalyzeHtml>(&se::analyze_html, "Strip the markup of a page and analyse its text as web content.");
  add_executor_twin(ns, "Tessaron.analyze_html_async", "analyze_html", twin_signature(kAnalyzeHtml),
                    "analyze_html() on the event loop's default executor.");
  ns["analyze_response"] = vq::method<"def analyze_response(self, response: str, original_prompt: str | None = None, "
                                      "metadata: dict[str, typing.Any] | None = None) -> OutputAnalysisResult">(
      [](nb::handle self, nb::handle response, nb::handle, nb::handle metadata) {
        // `original_prompt` is accepted for the sake of the signature and dropped here, so the
        // result does not depend on it.
        return se::analyze_response(self, response, metadata);
      },
      "Analyse a model response; returns an OutputAnalysisResult.");
  // The unnamed handles are the tool name, its input and the metadata. They are bound because the
  // signature declares them, but only `self` is passed on, so the result does not vary with them.
  ns["scan_tool_call"] = vq::method<kScanToolCall>(
      [](nb::handle self, nb::handle, nb::handle, nb::handle) { return se::scan_tool_call(self); },
      "Community edition: allows every tool call (agentic protection requires the API tier).");
  ns["scan_tool_output"] = vq::method<kScanToolOutput>(
      [](nb::handle self, nb::handle, nb::handle, nb::handle) { return se::scan_tool_output(self); },
      "Community edition: allows every tool output (output scanning requires the API tier).");
  // Unlike the synchronous lambda above, the twin passes the tool name, the input and the metadata
  // on to on_loop.
  add_tool_scan_twin(ns, "Tessaron.scan_tool_call_async", "scan_tool_call", twin_signature(kScanToolCall),
                     "scan_tool_call() as a coroutine.");
  add_tool_scan_twin(ns, "Tessaron.scan_tool_output_async", "scan_tool_output", twin_signature(kScanToolOutput),
                     "scan_tool_output() as a coroutine.");
  ns["record_confirmed_threat"] = vq::method<"def record_confirmed_threat(self, text: str) -> None">(
      &se::record_confirmed_threat, "Remember a confirmed threat; its repetitions block at once.");
  // The proxy is no instance of the client's type, and its `chat` is a proxy
  // of its own that offers only completions.create and acreate, so it is
  // typed as itself; the client's other attributes come through untyped.
  ns["wrap"] = vq::method<"def wrap(self, client: object) -> _WrappedClient">(
      &se::wrap, "Wrap a chat-completions client so that every request is analysed first.");
  ns["__repr__"] = vq::method<"def __repr__(self) -> str">(&se::engine_repr);
  vq::define_host_class(m, "Tessaron", ns);
}

// ---- client proxies ----------------------------------------------------------

void define_proxies(nb::module_& m) {
  nb::dict client = class_namespace(
      "Transparent proxy that runs Tessaron.analyze() before every chat completion request and "
      "raises ThreatChallengeException if blocked.");
  client["__annotations__"] = attribute_types("chat", "_WrappedChat");
  client["__init__"] =
      vq::method<"def __init__(self, client: object, tessaron: Tessaron) -> None">(&se::construct_client_proxy);
  // Python calls `__getattr__` only after normal lookup has failed. The `chat` that `__init__`
  // sets is therefore found first and stays the proxy, and only names the proxy itself lacks get
  // here.
  client["__getattr__"] = vq::method<"def __getattr__(self, name: str) -> typing.Any">(&se::client_attribute);
  vq::define_host_class(m, "_WrappedClient", client);

  // This class and the completions class define no `__getattr__`, so an attribute they lack raises
  // AttributeError and is not fetched from the client.
  nb::dict chat = class_namespace("The `chat` attribute of a wrapped client.");
  chat["__annotations__"] = attribute_types("completions", "_WrappedCompletions");
  chat["__init__"] =
      vq::method<"def __init__(self, client: object, tessaron: Tessaron) -> None">(&se::construct_chat_proxy);
  vq::define_host_class(m, "_WrappedChat", chat);

  nb::dict completions = class_namespace("The `chat.completions` attribute of a wrapped client.");
  completions["__init__"] = vq::method<"def __init__(self, client: object, tessaron: Tessaron) -> None">(
      &se::construct_completions_proxy);
  // The client's own result, whatever its type.
  completions["create"] = vq::method<"def create(self, **kwargs: typing.Any) -> typing.Any">(
      [](nb::handle self, nb::kwargs kwargs) { return se::create(self, kwargs); },
      "Analyse every message, then call the client's create.");
  // The signature has only `**kwargs` after `self`, so call[0] is the whole keyword dict and not a
  // first keyword. `nb::borrow` does not check the type; it relies on that signature. The text
  // starts at the parameter list, the same form that twin_signature yields.
  vq::add_async_method(
      completions, "_WrappedCompletions.acreate", "(self, **kwargs: typing.Any) -> typing.Any",
      [](nb::handle self, const vq::Arguments& call) { return se::acreate(self, nb::borrow<nb::dict>(call[0])); },
      "Analyse every message, then await the client's acreate.");
  vq::define_host_class(m, "_WrappedCompletions", completions);
}

// ---- module functions --------------------------------------------------------

struct Provider {
  // Serves as the function's name, as part of its signature text and as the start of its warning,
  // so it has to be a valid Python identifier.
  const char* name;
  const char* doc;
  bool warns;  // community stubs say first that only text content is wrapped
};

// The rows share one function body in define_functions and differ only in name, docstring and
// warning, so another provider with the same behaviour needs just a row here.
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
  vq::define_function<"def analyze_text(text: str, api_key: str | None = None, "
                      "config: TessaronConfig | None = None) -> ThreatAnalysis">(
      m,
      [](nb::handle text, nb::handle api_key, nb::handle config) {
        // Each call makes its own engine, and `analyze` gets the text alone, so its metadata keeps
        // the default None.
        return se::new_engine(api_key, config).attr("analyze")(text);
      },
      "One-shot text analysis \u2014 creates a Tessaron, scans, returns result.");
  for (const Provider& provider : kProviders) {
    // An empty string stands for "no warning" and is what the lambda tests later. For
    // protect_gemini the text starts "protect_gemini: community edition wraps text content only. "
    // and ends with the upgrade note.
    std::string warning = provider.warns ? std::string(provider.name) +
                                               ": community edition wraps text content only. " + se::kUpgradeNote
                                         : std::string();
    // For the first row this gives "def protect_openai(client: object, api_key: str | None = None)
    // -> _WrappedClient". The same string feeds both the call shape and the displayed signature,
    // so what is shown and what is accepted stay in step.
    const std::string signature =
        "def " + std::string(provider.name) + "(client: object, api_key: str | None = None) -> _WrappedClient";
    // Bound by the shape of the signature it shows, so that a wrong call
    // fails in the host's words, as "protect_openai() missing 1 required
    // positional argument: 'client'"; the text differs per provider, so it
    // is read at load, not while the binding compiles as vq::def reads one.
    vq::define_function(
        m, provider.name,
        [warning, shape = vq::CallShape::of(provider.name, signature)](nb::args args, nb::kwargs kwargs) {
          // The values come back in signature order whether they were passed by position or by
          // keyword: bound[0] is the client and bound[1] the API key, so `protect_openai(c)` gives
          // c and None. A call that does not fit throws here, before a warning is logged or an
          // engine made.
          std::vector<nb::object> bound = shape.bind(args, kwargs);
          // Logged on every call and not just the first, and before the wrap, so it appears even
          // when wrapping then fails. The logger is read from the module state at call time.
          if (!warning.empty()) se::state().logger.warning(warning.c_str());
          // Every call makes a new engine, so two clients wrapped by separate calls do not share
          // one. None as the configuration is what a caller gets by leaving it out, since these
          // functions offer no such parameter.
          return se::new_engine(bound[1], nb::none()).attr("wrap")(bound[0]);
        },
        provider.doc, nb::sig(signature.c_str()));
  }
}

}  // namespace

VQ_MODULE(standalone_engine, m) {
  m.doc() = kModuleDoc;
  import_lexicon(m);
  // Held by reference for define_detector below; the provider functions reach the state later
  // through se::state().
  const se::ModuleState& state = se::load_module_state(m);
  // Comes before define_engine and define_proxies, the two steps that add async methods.
  vq::register_coroutine_types(m);
  define_learner(m);
  define_detector(m, state);
  define_engine(m);
  define_proxies(m);
  // These functions look up engines and wrappers only when called, so at load they need nothing
  // but the module itself and their own tables.
  define_functions(m);
}
