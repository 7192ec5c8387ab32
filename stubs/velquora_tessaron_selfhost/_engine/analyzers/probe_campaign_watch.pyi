from collections import deque
from dataclasses import dataclass
from typing import Any


@dataclass
class ScannerSession:
    """Structural history of one conversation session; never the text itself."""

    session_id: str
    request_trigrams: deque[frozenset[str]] = ...
    request_hashes: deque[str] = ...
    request_timestamps: deque[float] = ...
    request_categories: deque[list[str]] = ...
    similarity_history: deque[float] = ...
    template_hits: list[tuple[str, float]] = ...
    unique_categories_seen: set[str] = ...
    total_requests: int = ...
    created_at: float = ...
    last_active: float = ...

@dataclass
class ScanSignal:
    """One scanning signal that fired for a request."""

    signal_type: str
    description: str
    severity: str
    score: float
    evidence: str = ...

@dataclass
class ScanDetectionResult:
    """The probing analysis of one request."""

    is_scan_detected: bool
    scan_score: float
    verdict: str
    confidence: float
    signals: list[ScanSignal]
    reasoning: list[str]
    session_requests: int
    similarity_to_prev: float
    templates_matched: list[str]
    metadata: dict[str, Any]

class ProbeCampaignWatch:
    """Detects sessions that scan or fuzz the detector."""

    def __init__(self, max_sessions: int = 2000) -> None: ...

    BLOCK_THRESHOLD: float = 70.0

    CHALLENGE_THRESHOLD: float = 35.0

    def analyze(self, text: str, session_id: str, upstream_categories: list[str] | None = None) -> ScanDetectionResult: ...

    def evict_expired_sessions(self) -> int: ...
