"""
The self-hosted facade: one entry that owns the engine and forwards every analysis.
"""

import pathlib
from typing import Any

import velquora_tessaron_selfhost._engine.analyzers.peer_memo_vetter
import velquora_tessaron_selfhost._engine.tessaron


class SelfHostedTessaron:
    """
    The full multi-layer engine inside the application's own process.

    Construct, await initialize(), await the analysis operations, then call shutdown().
    """

    def __init__(self, *, public_models_dir: pathlib.Path | str | None = None) -> None: ...

    async def initialize(self) -> None:
        """
        Stages the engine's assets directory, creates the engine and awaits its start.
        """

    async def analyze(self, text: str, *, context: dict[str, Any] | None = None, **kwargs: Any) -> velquora_tessaron_selfhost._engine.tessaron.ThreatAnalysis:
        """
        Pre-flight: full multi-layer analysis of an input (text plus the engine's optional keywords, images among them); returns the engine's ThreatAnalysis.
        """

    async def analyze_response(self, *, response: str = '', context: dict[str, Any] | None = None, **kwargs: Any) -> velquora_tessaron_selfhost._engine.tessaron.ThreatAnalysis:
        """Post-flight: scan a model response (jailbreak compliance, leaks, …)."""

    async def analyze_html(self, html: str, context: dict[str, Any] | None = None, **kwargs: Any) -> velquora_tessaron_selfhost._engine.tessaron.ThreatAnalysis:
        """Browser/DOM content analysis."""

    async def analyze_audio(self, audio: bytes = b'', **kwargs: Any) -> velquora_tessaron_selfhost._engine.tessaron.ThreatAnalysis:
        """Voice / audio threat analysis."""

    async def scan_tool_call(self, tool_name: str, args: Any = None, **kwargs: Any) -> velquora_tessaron_selfhost._engine.tessaron.ThreatAnalysis:
        """Pre-execution gate for a single agent tool call (name + arguments)."""

    async def scan_tool_output(self, output: str, context: dict[str, Any] | None = None, **kwargs: Any) -> velquora_tessaron_selfhost._engine.tessaron.ThreatAnalysis:
        """
        Scan a tool return value for indirect injection before it re-enters context.
        """

    async def scan_execution_plan(self, plan: Any, session_id: str = 'default', **kwargs: Any) -> velquora_tessaron_selfhost._engine.tessaron.ThreatAnalysis:
        """Validate a compiled/parallel agent execution plan (Layer 17)."""

    async def scan_inter_agent_message(self, message: str, *, sender_id: str | None = None, signature: str | None = None, nonce: str | None = None, timestamp: float | None = None, recipient_id: str | None = None, claimed_role: str | None = None, framework: str | None = None, registry: list[dict[str, Any]] | None = None) -> velquora_tessaron_selfhost._engine.analyzers.peer_memo_vetter.PeerMemoVerdict:
        """
        Layer 18: the identity gate and content scan of a message one agent sends another.

        With `registry`, a list of {"agent_id", "public_key", and optionally "key_format", "key_id", "not_after", "allowed_roles"}, the sender is proved by its Ed25519 signature; without it only the content is scanned. Returns the validator's answer unchanged.
        """

    async def scan_documents(self, documents: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """
        Screens a batch of documents at the ingestion boundary: scan all, flag the bad, continue.

        `documents` is a list of {"filename": str, "data": bytes}. Each is extracted with the bounded, child-process-isolated DocumentRouter and analysed with source type "document". Returns one map per document, in order: scanned (filename, status, text, chars, result) or skipped (filename, status, reason). One bad document never fails the batch.
        """

    def shutdown(self) -> None:
        """
        Removes the assets directory early; it is also removed at process exit.
        """
