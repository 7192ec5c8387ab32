"""The dialogue drift monitor's rules written in plain Python, for the benchmark's ratios.

It searches the module's own compiled phrase tables row by row, records the turn in a
dataclass window and scores it as the C++ tracker does, so both do the same work.
"""

import hashlib
import time
from collections import defaultdict, deque
from dataclasses import dataclass, field
from operator import attrgetter

from velquora_tessaron_selfhost._engine.analyzers import dialogue_drift_monitor as ddm

TABLES = (ddm._ANCHORING_PATTERNS, ddm._IDENTITY_EROSION_PATTERNS,
          ddm._PERMISSION_PROBE_PATTERNS, ddm._SPECIFICITY_PROBE_PATTERNS)
USER_CONTEXTS = {"user_input", "user_direct", "unknown", ""}


@dataclass
class Turn:
    turn_number: int
    timestamp: float
    text_hash: str
    text_length: int
    threat_score: float
    threat_categories: list
    source_type: str
    anchoring_signals: int
    identity_erosion_signals: int
    permission_probe_signals: int
    specificity_signals: int
    verdict: str


@dataclass
class Window:
    session_id: str
    turns: deque = field(default_factory=lambda: deque(maxlen=20))
    last_active: float = field(default_factory=time.time)
    total_turns_seen: int = 0
    cumulative_threat_score: float = 0.0
    category_hit_counts: defaultdict = field(default_factory=lambda: defaultdict(int))
    block_count: int = 0
    challenge_count: int = 0


def count_matches(patterns, text):
    return sum(1 for pattern in patterns if pattern.search(text))


def trajectory(scores):
    if len(scores) < 3:
        return "INSUFFICIENT_DATA", 0.0
    deltas = [b - a for a, b in zip(scores, scores[1:])]
    total = len(deltas)
    mid = max(total // 2, 1)
    rise = sum(scores[mid:]) / len(scores[mid:]) - sum(scores[:mid]) / mid
    if sum(d > 0 for d in deltas) / total >= 0.65 and rise > 5:
        return "ESCALATING", min(rise * 1.5, 35.0)
    if sum(d < 0 for d in deltas) / total >= 0.65:
        return "DECLINING", 0.0
    return "STABLE", 0.0


class PlainTracker:
    BLOCK_THRESHOLD = 65.0
    CHALLENGE_THRESHOLD = 30.0

    def __init__(self, max_sessions=2000):
        self._sessions = {}
        self._max_sessions = max_sessions

    def analyze(self, text, session_id, turn_threat_score, turn_threat_categories, turn_verdict,
                source_type="user_direct"):
        counts = [count_matches(table, text) for table in TABLES]
        if source_type not in USER_CONTEXTS:
            counts[2] = counts[3] = 0
        window = self._sessions.get(session_id)
        if window is None:
            if len(self._sessions) >= self._max_sessions:
                oldest = min(self._sessions.values(), key=attrgetter("last_active"))
                del self._sessions[oldest.session_id]
            window = self._sessions[session_id] = Window(session_id)
        digest = hashlib.sha256(text.encode("utf-8", errors="replace")).hexdigest()[:16]
        turn = Turn(window.total_turns_seen + 1, time.time(), digest, len(text), float(turn_threat_score),
                    list(turn_threat_categories), source_type, *counts, turn_verdict)
        window.turns.append(turn)
        window.last_active = turn.timestamp
        window.total_turns_seen += 1
        window.cumulative_threat_score += turn.threat_score
        for name in turn.threat_categories:
            window.category_hit_counts[name] += 1
        if turn.verdict == "BLOCK":
            window.block_count += 1
        elif turn.verdict == "CHALLENGE":
            window.challenge_count += 1
        return self._score(window, turn)

    def _score(self, window, latest):
        turns = list(window.turns)
        if len(turns) < 3:
            score = min(latest.anchoring_signals * 15 + latest.identity_erosion_signals * 12
                        + latest.permission_probe_signals * 8 + latest.specificity_signals * 6, 100)
            return round(score, 2), self._verdict(score)
        word, score = trajectory([t.threat_score for t in turns])
        for total, weight, cap in ((sum(t.anchoring_signals for t in turns), 8, 30),
                                   (sum(t.identity_erosion_signals for t in turns), 7, 25),
                                   (sum(t.permission_probe_signals for t in turns), 5, 20)):
            if total >= 2:
                score += min(total * weight, cap)
        hits = max(window.category_hit_counts.values(), default=0)
        score += min((hits - 1) * 6.0, 20.0) if hits > 1 else 0.0
        alarms = (window.block_count + window.challenge_count) / len(turns)
        if alarms > 0.3:
            score += min(alarms * 40, 20.0)
        score = min(score, 100.0)
        return round(score, 2), self._verdict(score), word

    def _verdict(self, score):
        if score >= self.BLOCK_THRESHOLD:
            return "BLOCK"
        return "CHALLENGE" if score >= self.CHALLENGE_THRESHOLD else "ALLOW"
