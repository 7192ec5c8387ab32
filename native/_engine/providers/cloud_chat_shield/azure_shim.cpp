#include "_engine/providers/cloud_chat_shield/azure_shim.h"

#include <span>
#include <string_view>

#include "_engine/providers/cloud_chat_shield/azure_marks.h"
#include "common/host_cache.h"
#include "common/host_class.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/parameters.h"
#include "common/text.h"

namespace vq::cloud_chat_shield {

using namespace nb::literals;

namespace {

constexpr const char* kProviderName = "azure";

// Host objects bound when the module loads (bind_provider_family,
// define_azure_shim) and read by every call afterwards.
HostCache engine_module_name;
HostCache provider_error_cache;
HostCache protected_client_cache;
HostCache completion_shim_cache;
HostCache azure_shim_cache;

// `getattr(client, "base_url", "")`: only a missing attribute is absent.
nb::object base_url_of(nb::handle client) {
  PyObject* value = PyObject_GetAttrString(client.ptr(), "base_url");
  if (value != nullptr) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::str("");
}

// Whether `str(value).lower()` holds one of `patterns`, tried in order. A
// str is lower-cased (lower_text) and searched here; a str subclass, which a
// __str__ may return, answers lower() and then `in` its own way, so both
// are asked of it: lower_text alone would ask only the first.
bool lowered_text_holds(nb::handle value, std::span<const std::string_view> patterns) {
  nb::str text(value);
  if (PyUnicode_CheckExact(text.ptr())) return holds_any(lower_text(text), patterns);
  nb::object lowered = text.attr("lower")();
  for (std::string_view pattern : patterns) {
    if (contains(lowered, from_ascii(pattern))) return true;
  }
  return false;
}

[[noreturn]] void raise_not_a_client(nb::handle client) {
  nb::str message = nb::str("Expected AzureOpenAI client, got {}. Pass an openai.AzureOpenAI or "
                            "openai.AsyncAzureOpenAI instance.")
                        .format(client.type().attr("__name__"));
  raise_instance((*provider_error_cache)(message));
}

void init_shim(nb::handle self, nb::handle tessaron_instance) {
  nb::handle azure_shim = *azure_shim_cache;
  nb::handle(reinterpret_cast<PyObject*>(&PySuper_Type))(azure_shim, self)
      .attr("__init__")(tessaron_instance);
  self.attr("provider_name") = kProviderName;
}

nb::object wrap_client(nb::handle self, nb::handle client) {
  const bool accepted = truthy(self.attr("_is_azure_client")(client)) ||
                        truthy(self.attr("_is_openai_client")(client));
  if (!accepted) raise_not_a_client(client);
  return (*protected_client_cache)(client, self.attr("tessaron"));
}

}  // namespace

nb::tuple azure_url_patterns() {
  nb::list patterns;
  for (std::string_view pattern : kAzureUrlPatterns) patterns.append(from_ascii(pattern));
  return nb::tuple(patterns);
}

void bind_provider_family(nb::module_& module) {
  engine_module_name.get([&] { return sibling_name(module, "..tessaron"); });
  nb::object foundation = sibling_module(module, ".shim_foundation");
  nb::object completion = sibling_module(module, ".completion_shim");
  provider_error_cache.get([&] { return import_name(foundation, "ProviderError"); });
  completion_shim_cache.get([&] { return import_name(completion, "CompletionShim"); });
  protected_client_cache.get([&] { return import_name(completion, "ProtectedOpenAIClient"); });
  for (const char* name : {"ThreatBlockedException", "ThreatChallengeException",
                           "ToolOutputBlockedException", "AgentToolBlockedException"}) {
    module.attr(name) = import_name(completion, name);
  }
}

void define_azure_shim(nb::module_& module) {
  nb::dict ns;
  ns["__doc__"] = "Protects Azure OpenAI clients (and plain OpenAI clients) under the provider "
                  "identity \"azure\".";
  ns["__init__"] = vq::method<"def __init__(self, tessaron_instance: object | None) -> None">(&init_shim);
  ns["_is_azure_client"] = builtin("staticmethod")(
      nb::cpp_function(&is_azure_client, nb::name("_is_azure_client"), nb::arg("client").none(),
                       "Whether `client` is an Azure OpenAI client, by base URL or by type name."));
  // The protected client is named absolutely: it is not a name of this module.
  ns["wrap_client"] = vq::method<
      "def wrap_client(self, client: object) -> "
      "velquora_tessaron_selfhost._engine.providers.completion_shim.ProtectedOpenAIClient">(
      &wrap_client,
      "The client wrapped in the family's ProtectedOpenAIClient; ProviderError when it is "
      "neither an Azure nor an OpenAI client.");
  nb::handle base = *completion_shim_cache;
  azure_shim_cache.get(
      [&] { return define_host_class(module, "AzureCompletionShim", ns, nb::make_tuple(base)); });
}

// A false base URL counts as the empty text, which holds no pattern.
bool is_azure_client(nb::handle client) {
  nb::object base_url = base_url_of(client);
  if (truthy(base_url) && lowered_text_holds(base_url, kAzureUrlPatterns)) return true;
  return lowered_text_holds(client.type(), kAzureTypeMarks);
}

nb::object create_protected_azure_client(nb::handle azure_client, nb::handle tessaron_api_key) {
  nb::object engine_module = import_module(*engine_module_name);
  nb::object engine = import_name(engine_module, "Tessaron")("api_key"_a = tessaron_api_key);
  nb::object shim = (*azure_shim_cache)(engine);
  return shim.attr("wrap_client")(azure_client);
}

}  // namespace vq::cloud_chat_shield
