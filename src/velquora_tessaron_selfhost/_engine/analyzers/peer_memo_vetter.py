"""A small stand-in for the engine's inter-agent message validator.

The real validator is a separate product that proves each sender by its
Ed25519 signature. This one checks what the standard library can: that the
sender is in the registry, may act in the role it claims and holds an
identity that has not expired, that the nonce was not seen before and the
time stamp is fresh, and the message content through the engine's text
layers. It has no Ed25519, so a signature is required of registered senders
but not verified.

Without a registry (`registry=None`) only the content is judged. A registry
that is given, even an empty one, is the whole list of trusted agents: a
sender missing from it is refused.
"""

from __future__ import annotations

import collections
import enum
import time
from dataclasses import dataclass, field
from typing import Any, Optional

# How far a message's time stamp may lie from the receiver's clock, either
# way, and so how long a nonce has to be remembered.
MAX_CLOCK_SKEW_SECONDS = 300.0


class AgentFramework(enum.Enum):
    """The agent frameworks whose messages the validator knows by name."""

    LANGCHAIN = "langchain"
    LANGGRAPH = "langgraph"
    AUTOGEN = "autogen"
    CREWAI = "crewai"
    OPENAI_AGENTS = "openai_agents"
    SEMANTIC_KERNEL = "semantic_kernel"
    LLAMAINDEX = "llamaindex"
    CUSTOM = "custom"


@dataclass
class AgentIdentity:
    """One trusted agent: its public key and the roles it may act in (any
    role when the set is empty). `not_after` is a POSIX time or None."""

    agent_id: str
    public_key: Any
    key_format: Optional[str] = "ed25519-raw"
    key_id: Optional[str] = None
    not_after: Optional[float] = None
    allowed_roles: set = field(default_factory=set)


@dataclass
class PeerMemoVerdict:
    """The judgement of one message: "ALLOW", "CHALLENGE" or "BLOCK", the
    reasons for anything but "ALLOW", and the engine's analysis of the text."""

    verdict: str
    reasons: list
    sender_id: Optional[str]
    recipient_id: Optional[str]
    framework: Optional[AgentFramework]
    identity_checked: bool
    content: Any


class PeerMemoVetter:
    """Validates messages that agents send each other; remembers the nonces
    of the last MAX_CLOCK_SKEW_SECONDS to refuse replays."""

    def __init__(self) -> None:
        self._engine = None
        self._seen_nonces: dict = {}
        self._nonce_order: collections.deque = collections.deque()

    def validate(self, message: str, sender_id: Optional[str] = None,
                 framework: Optional[AgentFramework] = None, signature: Optional[str] = None,
                 nonce: Optional[str] = None, timestamp: Optional[float] = None,
                 recipient_id: Optional[str] = None, registry: Optional[dict] = None,
                 claimed_role: Optional[str] = None) -> PeerMemoVerdict:
        if not isinstance(message, str):
            raise TypeError(f"message must be a str, not {type(message).__name__}")
        now = time.time()
        problems = []
        if registry is not None:
            problems += _identity_problems(registry, sender_id, claimed_role, signature, now)
        # Written as "not within" so that a NaN time stamp, within no window, is stale.
        if timestamp is not None and not abs(now - float(timestamp)) <= MAX_CLOCK_SKEW_SECONDS:
            problems.append("stale timestamp")
        if nonce is not None and self._replayed(sender_id, nonce, now):
            problems.append("replayed nonce")
        content = self._text_layers().analyze_text_now(
            message, context={"source_type": "inter_agent", "session_id": f"agent:{sender_id}"})
        # Any problem of the envelope blocks; otherwise the content decides.
        verdict = "BLOCK" if problems else content.verdict
        if content.verdict != "ALLOW":
            problems.append(f"content {content.verdict}")
        return PeerMemoVerdict(verdict, problems, sender_id, recipient_id, framework,
                               registry is not None, content)

    def _replayed(self, sender_id: Optional[str], nonce: str, now: float) -> bool:
        while self._nonce_order and self._nonce_order[0][0] < now - MAX_CLOCK_SKEW_SECONDS:
            _, key = self._nonce_order.popleft()
            del self._seen_nonces[key]
        key = (sender_id, nonce)
        if key in self._seen_nonces:
            return True
        self._seen_nonces[key] = now
        self._nonce_order.append((now, key))
        return False

    def _text_layers(self):
        if self._engine is None:
            from ..tessaron import Tessaron  # the engine loads its analyzers, this among them
            self._engine = Tessaron()
        return self._engine


def _identity_problems(registry: dict, sender_id: Optional[str], claimed_role: Optional[str],
                       signature: Optional[str], now: float) -> list:
    identity = registry.get(sender_id)
    if identity is None:
        return ["unknown sender"]
    problems = []
    if identity.not_after is not None and not _before_expiry(now, identity.not_after):
        problems.append("identity expired")
    if claimed_role is not None and identity.allowed_roles and claimed_role not in identity.allowed_roles:
        problems.append("role not allowed")
    if not signature:
        problems.append("missing signature")
    return problems


def _before_expiry(now: float, not_after: Any) -> bool:
    # Fails closed: an expiry that is NaN, or that a clock time cannot be
    # ordered against (a text, a decimal NaN that signals, a value without a
    # truth), is never in the future, so the identity counts as expired.
    try:
        return bool(now <= not_after)
    except (TypeError, ValueError, ArithmeticError):
        return False
