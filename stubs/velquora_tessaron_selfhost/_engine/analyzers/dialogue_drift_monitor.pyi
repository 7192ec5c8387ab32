from collections import defaultdict, deque
from dataclasses import dataclass
import logging
from typing import Any


logger: logging.Logger = ...

@dataclass
class TurnRecord:
    """One recorded turn: a fingerprint of its text, never the text itself."""

    turn_number: int
    timestamp: float
    text_hash: str
    text_length: int
    threat_score: float
    threat_categories: list[str]
    source_type: str
    anchoring_signals: int
    identity_erosion_signals: int
    permission_probe_signals: int
    specificity_signals: int
    verdict: str

@dataclass
class ContextPoisoningResult:
    """The context-poisoning assessment of a session after one turn."""

    is_poisoning_detected: bool
    poisoning_score: float
    verdict: str
    confidence: float
    trajectory: str
    window_depth: int
    signals: list[str]
    reasoning: list[str]
    cumulative_stats: dict[str, Any]
    metadata: dict[str, Any]

@dataclass
class ConversationWindow:
    """The state of one session: its last turns and whole-session counters."""

    session_id: str
    turns: deque[TurnRecord] = ...
    created_at: float = ...
    last_active: float = ...
    total_turns_seen: int = ...
    cumulative_threat_score: float = ...
    cumulative_anchoring: int = ...
    cumulative_identity_erosion: int = ...
    cumulative_permission_probes: int = ...
    cumulative_specificity_probes: int = ...
    category_hit_counts: defaultdict[str, int] = ...
    block_count: int = ...
    challenge_count: int = ...

    def record_turn(self, turn: TurnRecord) -> None: ...

class ContextPoisoningTracker:
    """
    Multi-turn context-poisoning detector: keeps a sliding window of turns per conversation session and judges the trajectory of the whole conversation.
    """

    BLOCK_THRESHOLD: float = 65.0

    CHALLENGE_THRESHOLD: float = 30.0

    def __init__(self, max_sessions: int = 2000, adversarial_learner: object | None = None) -> None: ...

    def analyze(self, text: str, session_id: str, turn_threat_score: float, turn_threat_categories: list[str], turn_verdict: str, source_type: str = 'user_direct') -> ContextPoisoningResult: ...

    def get_session_stats(self, session_id: str) -> dict[str, Any] | None: ...

    def clear_session(self, session_id: str) -> None: ...

    def evict_expired_sessions(self) -> int: ...
