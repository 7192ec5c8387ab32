// Azure OpenAI clients for the provider family's protected client.
//
// Azure OpenAI speaks OpenAI's wire format, so all protection is the
// family's `ProtectedOpenAIClient`; this module adds the recognition of
// Azure clients and the provider identity "azure".
//
// A client is an Azure client when its lower-cased `base_url` (a missing
// attribute, None and "" counting as "") contains one of the Azure host
// patterns anywhere, or else when the lower-cased text form of its type
// (module path and class name) contains "azure" (azure_marks.h). `AzureCompletionShim`
// (a real subclass of the family's `CompletionShim`) wraps Azure clients
// and, failing that test, whatever the family accepts as an OpenAI client;
// anything else raises the family's ProviderError. Every other error (of
// reading `base_url`, of the family, of the engine) reaches the caller.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::cloud_chat_shield {

namespace nb = nanobind;

// The host-name patterns, in the order they are tried.
nb::tuple azure_url_patterns();

// Binds the provider family's names that this module uses or re-exports,
// imported from the package of `module`. ImportError when one is missing.
void bind_provider_family(nb::module_& module);

// `AzureCompletionShim`, built on the family's CompletionShim and bound in
// `module`; call after bind_provider_family.
void define_azure_shim(nb::module_& module);

// `_is_azure_client(client)`.
bool is_azure_client(nb::handle client);

// `create_protected_azure_client(azure_client, tessaron_api_key)`: a new
// engine from the engine module on every call, then the shim's wrap_client.
nb::object create_protected_azure_client(nb::handle azure_client, nb::handle tessaron_api_key);

}  // namespace vq::cloud_chat_shield
