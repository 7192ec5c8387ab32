#include "_engine/providers/cloud_chat_shield/azure_shim.h"

#include <string>

#include "common/host_cache.h"
#include "common/host_class.h"
#include "common/host_ops.h"
#include "common/imports.h"

namespace vq::cloud_chat_shield {

using namespace nb::literals;

namespace {

// Resource endpoints, the Azure cloud in general (which the first and last
// contain), the government cloud's OpenAI host and Cognitive Services.
constexpr const char* kAzureUrlPatterns[] = {
    ".openai.azure.com",
    ".azure.com",
    "openai.azure.us",
    "cognitiveservices.azure.com",
};
constexpr const char* kAzureTypeMark = "azure";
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

nb::object lowered_text(nb::handle value) { return nb::str(value).attr("lower")(); }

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
  for (const char* pattern : kAzureUrlPatterns) patterns.append(nb::str(pattern));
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
  ns["__init__"] = nb::cpp_function(&init_shim, nb::is_method(), nb::name("__init__"),
                                    nb::arg("tessaron_instance").none());
  ns["_is_azure_client"] = builtin("staticmethod")(
      nb::cpp_function(&is_azure_client, nb::name("_is_azure_client"), nb::arg("client").none(),
                       "Whether `client` is an Azure OpenAI client, by base URL or by type name."));
  const std::string wrap_signature =
      std::string("def wrap_client(self, client: object) -> ") + kProtectedClientType;
  ns["wrap_client"] = nb::cpp_function(
      &wrap_client, nb::is_method(), nb::name("wrap_client"), nb::arg("client").none(),
      nb::sig(wrap_signature.c_str()),
      "The client wrapped in the family's ProtectedOpenAIClient; ProviderError when it is "
      "neither an Azure nor an OpenAI client.");
  nb::handle base = *completion_shim_cache;
  azure_shim_cache.get(
      [&] { return define_host_class(module, "AzureCompletionShim", ns, nb::make_tuple(base)); });
}

bool is_azure_client(nb::handle client) {
  nb::object base_url = base_url_of(client);
  nb::object url = truthy(base_url) ? lowered_text(base_url) : nb::str("");
  for (const char* pattern : kAzureUrlPatterns) {
    if (contains(url, nb::str(pattern))) return true;
  }
  return contains(lowered_text(client.type()), nb::str(kAzureTypeMark));
}

nb::object create_protected_azure_client(nb::handle azure_client, nb::handle tessaron_api_key) {
  nb::object engine_module = import_module(*engine_module_name);
  nb::object engine = import_name(engine_module, "Tessaron")("api_key"_a = tessaron_api_key);
  nb::object shim = (*azure_shim_cache)(engine);
  return shim.attr("wrap_client")(azure_client);
}

}  // namespace vq::cloud_chat_shield
