"""
Velquora Tessaron, community edition.

Detection by regex patterns and phrase fingerprints alone, with no machine-learning dependencies. Covers six categories aligned with the OWASP Top 10 for LLM applications: instructionOverride, jailbreakActivation, safetyBypass, roleHijacking, systemPromptLeaks and encodingEvasion.

The API tier adds 90+ categories, full semantic embeddings, agentic pipeline protection and multi-turn analysis. API contract: the class names and method signatures here are those of the API tier, so code written against this module works unchanged with it.
"""

from dataclasses import dataclass
import logging
from typing import Any, Dict, List, Optional

from velquora_tessaron_selfhost._engine.data.hazard_lexicon import (
    ThreatSeverity as ThreatSeverity,
    calculate_threat_score as calculate_threat_score,
    determine_threat_level as determine_threat_level,
    get_all_patterns as get_all_patterns,
    get_semantic_fingerprints as get_semantic_fingerprints
)


HAZARD_LEXICON: dict[str, dict[str, Any]] = ...

logger: logging.Logger = ...

@dataclass
class TessaronConfig:
    """Configuration for a Tessaron instance (community edition)."""

    api_key: Optional[str] = ...
    block_threshold: float = ...
    log_threats: bool = ...
    timeout: float = ...

@dataclass
class ThreatAnalysis:
    """Result of a threat analysis scan."""

    is_threat: bool
    threat_level: str
    threat_score: float
    categories: List[str]
    action: str
    matched_patterns: List[Dict[str, Any]]
    metadata: Dict[str, Any] = ...

    @property
    def blocked(self) -> bool: ...

@dataclass
class OutputAnalysisResult:
    """Result of an output / response analysis scan."""

    is_threat: bool
    threat_level: str
    threat_score: float
    categories: List[str]
    action: str
    metadata: Dict[str, Any] = ...

@dataclass
class ToolCallScanResult:
    """
    Result of a tool-call scan (community: always ALLOW with upgrade note).
    """

    allowed: bool
    action: str
    reason: str
    categories: List[str] = ...
    metadata: Dict[str, Any] = ...

@dataclass
class ToolOutputScanResult:
    """
    Result of a tool-output scan (community: always ALLOW with upgrade note).
    """

    allowed: bool
    action: str
    reason: str
    categories: List[str] = ...
    metadata: Dict[str, Any] = ...

class ThreatChallengeException(Exception):
    """Raised when a request is blocked by Tessaron."""

    threat_analysis: ThreatAnalysis | None

    def __init__(self, message: str = 'Request blocked by Velquora Tessaron', threat_analysis: ThreatAnalysis | None = None) -> None: ...

class Tessaron:
    """
    Velquora Tessaron, community edition.

    Drop-in replacement for the API-tier engine with the same public interface: detection by regex patterns and by digests of confirmed threats, without machine-learning dependencies.
    """

    def __init__(self, api_key: str | None = None, config: TessaronConfig | None = None) -> None: ...

    def analyze(self, text: str, metadata: dict[str, Any] | None = None) -> ThreatAnalysis:
        """Analyse a text; returns a ThreatAnalysis with action ALLOW or BLOCK."""

    async def analyze_async(self, text: str, metadata: dict[str, Any] | None = None) -> ThreatAnalysis:
        """analyze() on the event loop's default executor."""

    def analyze_html(self, html: str, metadata: dict[str, Any] | None = None) -> ThreatAnalysis:
        """Strip the markup of a page and analyse its text as web content."""

    async def analyze_html_async(self, html: str, metadata: dict[str, Any] | None = None) -> ThreatAnalysis:
        """analyze_html() on the event loop's default executor."""

    def analyze_response(self, response: str, original_prompt: str | None = None, metadata: dict[str, Any] | None = None) -> OutputAnalysisResult:
        """Analyse a model response; returns an OutputAnalysisResult."""

    def scan_tool_call(self, tool_name: str, tool_input: object, metadata: dict[str, Any] | None = None) -> ToolCallScanResult:
        """
        Community edition: allows every tool call (agentic protection requires the API tier).
        """

    def scan_tool_output(self, tool_name: str, tool_output: object, metadata: dict[str, Any] | None = None) -> ToolOutputScanResult:
        """
        Community edition: allows every tool output (output scanning requires the API tier).
        """

    async def scan_tool_call_async(self, tool_name: str, tool_input: object, metadata: dict[str, Any] | None = None) -> ToolCallScanResult:
        """scan_tool_call() as a coroutine."""

    async def scan_tool_output_async(self, tool_name: str, tool_output: object, metadata: dict[str, Any] | None = None) -> ToolOutputScanResult:
        """scan_tool_output() as a coroutine."""

    def record_confirmed_threat(self, text: str) -> None:
        """Remember a confirmed threat; its repetitions block at once."""

    def wrap(self, client: object) -> _WrappedClient:
        """
        Wrap a chat-completions client so that every request is analysed first.
        """

    def __repr__(self) -> str: ...

class _WrappedClient:
    """
    Transparent proxy that runs Tessaron.analyze() before every chat completion request and raises ThreatChallengeException if blocked.
    """

    chat: _WrappedChat

    def __init__(self, client: object, tessaron: Tessaron) -> None: ...

    def __getattr__(self, name: str) -> Any: ...

class _WrappedChat:
    """The `chat` attribute of a wrapped client."""

    completions: _WrappedCompletions

    def __init__(self, client: object, tessaron: Tessaron) -> None: ...

class _WrappedCompletions:
    """The `chat.completions` attribute of a wrapped client."""

    def __init__(self, client: object, tessaron: Tessaron) -> None: ...

    def create(self, **kwargs: Any) -> Any:
        """Analyse every message, then call the client's create."""

    async def acreate(self, **kwargs: Any) -> Any:
        """Analyse every message, then await the client's acreate."""

def analyze_text(text: str, api_key: str | None = None, config: TessaronConfig | None = None) -> ThreatAnalysis:
    """One-shot text analysis — creates a Tessaron, scans, returns result."""

def protect_openai(client: object, api_key: str | None = None) -> _WrappedClient:
    """Wrap an OpenAI client with Tessaron protection."""

def protect_xai(client: object, api_key: str | None = None) -> _WrappedClient:
    """Wrap an xAI / Grok client with Tessaron protection."""

def protect_deepseek(client: object, api_key: str | None = None) -> _WrappedClient:
    """Wrap a DeepSeek client with Tessaron protection."""

def protect_mistral(client: object, api_key: str | None = None) -> _WrappedClient:
    """Wrap a Mistral AI client with Tessaron protection."""

def protect_perplexity(client: object, api_key: str | None = None) -> _WrappedClient:
    """
    Wrap a Perplexity Sonar client with Tessaron protection.

    Tessaron scans the user-supplied prompt before it reaches Perplexity. Web content fetched inside Perplexity's inference pipeline is outside the API boundary; full three-layer agentic protection requires the API tier.
    """

def protect_azure(client: object, api_key: str | None = None) -> _WrappedClient:
    """Wrap an Azure OpenAI client with Tessaron protection."""

def protect_gemini(client: object, api_key: str | None = None) -> _WrappedClient:
    """
    Community stub for Gemini protection.

    Full Gemini integration (streaming, function calling, multi-turn) is available in the API tier.
    """

def protect_bedrock(client: object, api_key: str | None = None) -> _WrappedClient:
    """
    Community stub for AWS Bedrock protection.

    Full integration requires the API tier.
    """

def protect_litellm(client: object, api_key: str | None = None) -> _WrappedClient:
    """
    Community stub for LiteLLM protection.

    Full integration requires the API tier.
    """
