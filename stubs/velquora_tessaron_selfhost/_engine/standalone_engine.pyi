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


HAZARD_LEXICON: dict = ...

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
    @staticmethod
    def blocked(arg: object, /) -> bool: ...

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

    def __init__(self, message: object | None = 'Request blocked by Velquora Tessaron', threat_analysis: object | None = None) -> None: ...

class Tessaron:
    """
    Velquora Tessaron, community edition.

    Drop-in replacement for the API-tier engine with the same public interface: detection by regex patterns and by digests of confirmed threats, without machine-learning dependencies.
    """

    def __init__(self, api_key: object | None = None, config: object | None = None) -> None: ...

    def analyze(self, text: object | None, metadata: object | None = None) -> object:
        """Analyse a text; returns a ThreatAnalysis with action ALLOW or BLOCK."""

    async def analyze_async(self, *args: Any, **kwargs: Any) -> Any:
        """analyze() on the event loop's default executor."""

    def analyze_html(self, html: object | None, metadata: object | None = None) -> object:
        """Strip the markup of a page and analyse its text as web content."""

    async def analyze_html_async(self, *args: Any, **kwargs: Any) -> Any:
        """analyze_html() on the event loop's default executor."""

    def analyze_response(self, response: object | None, original_prompt: object | None = None, metadata: object | None = None) -> object:
        """Analyse a model response; returns an OutputAnalysisResult."""

    def scan_tool_call(self, tool_name: object | None, tool_input: object | None, metadata: object | None = None) -> object:
        """
        Community edition: allows every tool call (agentic protection requires the API tier).
        """

    def scan_tool_output(self, tool_name: object | None, tool_output: object | None, metadata: object | None = None) -> object:
        """
        Community edition: allows every tool output (output scanning requires the API tier).
        """

    async def scan_tool_call_async(self, *args: Any, **kwargs: Any) -> Any:
        """scan_tool_call() as a coroutine."""

    async def scan_tool_output_async(self, *args: Any, **kwargs: Any) -> Any:
        """scan_tool_output() as a coroutine."""

    def record_confirmed_threat(self, text: object | None) -> None:
        """Remember a confirmed threat; its repetitions block at once."""

    def wrap(self, client: object | None) -> object:
        """
        Wrap a chat-completions client so that every request is analysed first.
        """

    def __repr__(self) -> str: ...

def analyze_text(text: object | None, api_key: object | None = None, config: object | None = None) -> object:
    """One-shot text analysis — creates a Tessaron, scans, returns result."""

def protect_openai(client: object | None, api_key: object | None = None) -> object:
    """Wrap an OpenAI client with Tessaron protection."""

def protect_xai(client: object | None, api_key: object | None = None) -> object:
    """Wrap an xAI / Grok client with Tessaron protection."""

def protect_deepseek(client: object | None, api_key: object | None = None) -> object:
    """Wrap a DeepSeek client with Tessaron protection."""

def protect_mistral(client: object | None, api_key: object | None = None) -> object:
    """Wrap a Mistral AI client with Tessaron protection."""

def protect_perplexity(client: object | None, api_key: object | None = None) -> object:
    """
    Wrap a Perplexity Sonar client with Tessaron protection.

    Tessaron scans the user-supplied prompt before it reaches Perplexity. Web content fetched inside Perplexity's inference pipeline is outside the API boundary; full three-layer agentic protection requires the API tier.
    """

def protect_azure(client: object | None, api_key: object | None = None) -> object:
    """Wrap an Azure OpenAI client with Tessaron protection."""

def protect_gemini(client: object | None, api_key: object | None = None) -> object:
    """
    Community stub for Gemini protection.

    Full Gemini integration (streaming, function calling, multi-turn) is available in the API tier.
    """

def protect_bedrock(client: object | None, api_key: object | None = None) -> object:
    """
    Community stub for AWS Bedrock protection.

    Full integration requires the API tier.
    """

def protect_litellm(client: object | None, api_key: object | None = None) -> object:
    """
    Community stub for LiteLLM protection.

    Full integration requires the API tier.
    """
