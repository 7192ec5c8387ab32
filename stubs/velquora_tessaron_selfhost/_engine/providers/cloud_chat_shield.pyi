"""
Azure OpenAI clients, recognised and wrapped in the provider family's protected client.
"""

import velquora_tessaron_selfhost._engine.providers.completion_shim
from velquora_tessaron_selfhost._engine.providers.completion_shim import (
    AgentToolBlockedException as AgentToolBlockedException,
    ThreatBlockedException as ThreatBlockedException,
    ThreatChallengeException as ThreatChallengeException,
    ToolOutputBlockedException as ToolOutputBlockedException
)


class AzureCompletionShim(velquora_tessaron_selfhost._engine.providers.completion_shim.CompletionShim):
    """
    Protects Azure OpenAI clients (and plain OpenAI clients) under the provider identity "azure".
    """

    def __init__(self, tessaron_instance: object | None) -> None: ...

    def wrap_client(self, client: object) -> velquora_tessaron_selfhost._engine.providers.completion_shim.ProtectedOpenAIClient:
        """
        The client wrapped in the family's ProtectedOpenAIClient; ProviderError when it is neither an Azure nor an OpenAI client.
        """

def create_protected_azure_client(azure_client: object, tessaron_api_key: str) -> velquora_tessaron_selfhost._engine.providers.completion_shim.ProtectedOpenAIClient:
    """
    An Azure OpenAI client wrapped in the protected client, with a new engine made from the API key.
    """

__all__: list[str] = ['AzureCompletionShim', 'create_protected_azure_client', 'ThreatBlockedException', 'ThreatChallengeException', 'ToolOutputBlockedException', 'AgentToolBlockedException']
