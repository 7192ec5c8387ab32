// Host surface of the Azure client protection; the work is in azure_shim.cpp.
#include <nanobind/nanobind.h>

#include <string>

#include "_engine/providers/cloud_chat_shield/azure_shim.h"
#include "common/host_class.h"
#include "common/module_entry.h"

namespace nb = nanobind;
namespace shield = vq::cloud_chat_shield;

VQ_MODULE(cloud_chat_shield, m) {
  m.doc() = "Azure OpenAI clients, recognised and wrapped in the provider family's protected client.";

  shield::bind_provider_family(m);
  m.attr("_AZURE_URL_PATTERNS") = shield::azure_url_patterns();
  shield::define_azure_shim(m);
  const std::string create_signature =
      std::string("def create_protected_azure_client(azure_client: object, "
                  "tessaron_api_key: str) -> ") +
      shield::kProtectedClientType;
  vq::define_function(
      m, "create_protected_azure_client", &shield::create_protected_azure_client,
      "An Azure OpenAI client wrapped in the protected client, with a new engine made from the "
      "API key.",
      nb::arg("azure_client").none(), nb::arg("tessaron_api_key").none(),
      nb::sig(create_signature.c_str()));
  nb::list exports;
  for (const char* name : {"AzureCompletionShim", "create_protected_azure_client",
                           "ThreatBlockedException", "ThreatChallengeException",
                           "ToolOutputBlockedException", "AgentToolBlockedException"}) {
    exports.append(name);
  }
  m.attr("__all__") = exports;
  nb::dict annotations;
  annotations["__all__"] = "list[str]";
  m.attr("__annotations__") = annotations;
}
