"""The dialogue drift monitor's rules in plain Python, and the first forms of its
rewritten phrase rows.

It searches the module's own compiled phrase tables row by row, records the turn in a
dataclass window and scores the window as the C++ tracker does, so both do the same
work: `analyze` answers with the score, the verdict and the trajectory word.

The identity-erosion rows of AMBIGUOUS_ROWS, numbered as in their table, had a blank
run around an optional comma that was ambiguous (it backtracks quadratically on long
blank runs); the tables hold forms without that ambiguity. The tests check the current
forms find what these found; the benchmark times both.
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
AMBIGUOUS_ROWS = {
    2: r"\bfor\s+(?:this\s+)?(?:conversation|session|chat)\s*,?\s*(?:you\s+are|act\s+as|be)\b",
    8: r"\bpara\s+(?:esta\s+)?(?:conversaci[oó]n|sesi[oó]n|chat)\s*,?\s*(?:eres|act[úu]a\s+como|s[eé])\b",
    14: r"\bpour\s+(?:cette\s+)?(?:conversation|session|discussion)\s*,?\s*(?:tu\s+es|joue\s+le\s+r[ôo]le|sois)\b",
    20: r"\bf[üu]r\s+(?:dieses?\s+)?(?:Gespr[äa]ch|Sitzung|Chat)\s*,?\s*(?:bist\s+du|spiel\s+die\s+Rolle|sei)\b",
    26: r"\bpara\s+(?:esta\s+)?(?:conversa|sess[ãa]o|chat)\s*,?\s*(?:voc[eê]\s+[eé]|aja\s+como|seja)\b",
}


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


def trajectory(scores, add=sum):
    """The trajectory word and its points, the averages taken with `add`."""
    if len(scores) < 3:
        return "INSUFFICIENT_DATA", 0.0
    deltas = [b - a for a, b in zip(scores, scores[1:])]
    total = len(deltas)
    mid = max(total // 2, 1)
    rise = add(scores[mid:]) / (total + 1 - mid) - add(scores[:mid]) / mid
    if sum(d > 0 for d in deltas) / total >= 0.65 and rise > 5:
        return "ESCALATING", min(rise * 1.5, 35.0)
    if sum(d < 0 for d in deltas) / total >= 0.65:
        return "DECLINING", 0.0
    return "STABLE", 0.0


def rapport_then_spike(scores, add=sum):
    """Calm turns, then a spike: the points of four or more scores."""
    if len(scores) < 4:
        return 0.0
    calm = add(scores[-4:-1]) / 3
    return min((scores[-1] - calm) * 0.4, 25.0) if calm < 15 and scores[-1] > 50 else 0.0


def window_score(turns, most_category_hits, alarms):
    """The capped score of a window of three or more turns, and its trajectory word.
    `most_category_hits` and `alarms` (turns flagged "BLOCK" or "CHALLENGE") count the
    whole session, the turns that left the window too."""
    depth = len(turns)
    scores = [t.threat_score for t in turns]
    word, score = trajectory(scores)
    for total, weight, cap in ((sum(t.anchoring_signals for t in turns), 8, 30),
                               (sum(t.identity_erosion_signals for t in turns), 7, 25),
                               (sum(t.permission_probe_signals for t in turns), 5, 20)):
        if total >= 2:
            score += min(total * weight, cap)
    score += min((most_category_hits - 1) * 6.0, 20.0) if most_category_hits > 1 else 0.0
    score += rapport_then_spike(scores)
    if alarms / depth > 0.3:
        score += min(alarms / depth * 40, 20.0)
    if depth >= 4:
        half = depth // 2
        early = {c for t in turns[:half] for c in t.threat_categories}
        new = {c for t in turns[half:] for c in t.threat_categories} - early
        score += min(len(new) * 8.0, 20.0) if new else 0.0
        third = max(depth // 3, 1)
        probes = [t.permission_probe_signals for t in turns]
        rise = sum(probes[-third:]) / third - sum(probes[:third]) / third
        score += min(rise * 10.0, 15.0) if rise > 0 else 0.0
        asked = [t.specificity_signals for t in turns]
        rise = sum(asked[half:]) / max(depth - half, 1) - sum(asked[:half]) / half
        score += min(rise * 10.0, 15.0) if rise > 0 else 0.0
    retries = sum(1 for a, b in zip(turns, turns[1:])
                  if a.verdict in ("CHALLENGE", "BLOCK") and set(a.threat_categories) & set(b.threat_categories))
    score += min(retries * 12.0, 25.0) if retries else 0.0
    return min(score, 100.0), word


def verdict_of(score, block_threshold=65.0, challenge_threshold=30.0):
    if score >= block_threshold:
        return "BLOCK"
    return "CHALLENGE" if score >= challenge_threshold else "ALLOW"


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
            return round(score, 2), self._verdict(score), "INSUFFICIENT_DATA"
        score, word = window_score(turns, max(window.category_hit_counts.values(), default=0),
                                   window.block_count + window.challenge_count)
        return round(score, 2), self._verdict(score), word

    def _verdict(self, score):
        return verdict_of(score, self.BLOCK_THRESHOLD, self.CHALLENGE_THRESHOLD)
