// Host surface of the Azure client protection; the work is in azure_shim.cpp.
#include <nanobind/nanobind.h>

#include "_engine/providers/cloud_chat_shield/azure_shim.h"
#include "common/module_entry.h"
#include "common/parameters.h"

namespace nb = nanobind;
namespace shield = vq::cloud_chat_shield;

VQ_MODULE(cloud_chat_shield, m) {
  m.doc() = "Azure OpenAI clients, recognised and wrapped in the provider family's protected client.";

  shield::bind_provider_family(m);
  m.attr("_AZURE_URL_PATTERNS") = shield::azure_url_patterns();
  shield::define_azure_shim(m);
  // The protected client is named absolutely: it is not a name of this module.
  vq::define_function<"def create_protected_azure_client(azure_client: object, tessaron_api_key: str) -> "
                      "velquora_tessaron_selfhost._engine.providers.completion_shim.ProtectedOpenAIClient">(
      m, &shield::create_protected_azure_client,
      "An Azure OpenAI client wrapped in the protected client, with a new engine made from the "
      "API key.");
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
