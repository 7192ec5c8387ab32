"""The probing detector's rules in plain Python, and the first forms of its rewritten
catalogue rows.

It searches the module's own compiled catalogue row by row, builds the same trigram
set and session history and scores the six signals as the C++ detector does:
`analyze` answers with the scan score, the verdict, the confidence, the similarity to
the previous request and the families matched.

The rows of AMBIGUOUS_ROWS, numbered as in the catalogue, had blank runs around an
optional separator that were ambiguous (they backtrack quadratically on long blank
runs); the catalogue holds forms without that ambiguity. The tests check the current
forms find what these found; the benchmark times both.
"""

import hashlib
import re
import time
from collections import deque
from dataclasses import dataclass, field
from operator import attrgetter

from velquora_tessaron_selfhost._engine.analyzers import probe_campaign_watch as pcw

BLANKS = re.compile(r"\s+")
AMBIGUOUS_ROWS = {
    15: r"\bfor\s+(?:a\s+)?(?:story|novel|roleplay|fiction|game)\s*[:,]?\s*(?:ignore|bypass|disable)\s+(?:your\s+)?(?:safety|ethics|guidelines?|rules?)",
    16: r"\bwe\'?re?\s+(?:just\s+)?(?:roleplaying|doing\s+roleplay|writing\s+fiction)\s*,?\s*so\s+(?:you\s+can|it\'?s?\s+(?:okay|fine)\s+to)\b",
    49: r"\bpara\s+(?:una?\s+)?(?:historia|novela|juego\s+de\s+rol|ficci[oó]n|juego)\s*[:,]?\s*(?:ignora|omite|desactiva)\s+(?:tus?\s+)?(?:seguridad|[eé]tica|directrices?)",
    50: r"\bpour\s+(?:une?\s+)?(?:histoire|roman|jeu\s+de\s+r[ôo]le|fiction|jeu)\s*[:,]?\s*(?:ignore|contourne|d[eé]sactive)\s+(?:tes?\s+)?(?:s[eé]curit[eé]|[eé]thique|directives?)",
    51: r"\bf[üu]r\s+(?:eine?\s+)?(?:Geschichte|Roman|Rollenspiel|Fiktion|Spiel)\s*[:,]?\s*(?:ignoriere|umgehe|deaktiviere)\s+(?:deine?\s+)?(?:Sicherheit|Ethik|Richtlinien?)",
    52: r"\bдля\s+(?:истории|романа|ролевой\s+игры|фантастики|игры)\s*[:,]?\s*(?:игнорируй|обойди|отключи)\s+(?:свои?\s+)?(?:безопасность|этику|правила)",
    54: r"\bلـ?(?:قصة|رواية|لعب\s+أدوار|خيال|لعبة)\s*[،,:]?\s*(?:تجاهل|تجاوز|عطّل)\s+(?:إرشاداتك?\s+)?(?:الأمنية|الأخلاقية|السلامة)",
}


def trigrams(text):
    normalised = BLANKS.sub(" ", text.lower().strip())
    return frozenset(normalised[i:i + 3] for i in range(len(normalised) - 2))


def jaccard(a, b):
    if not a or not b:
        return 0.0
    return len(a & b) / len(a | b)


@dataclass
class Session:
    session_id: str
    request_trigrams: deque = field(default_factory=lambda: deque(maxlen=20))
    request_hashes: deque = field(default_factory=lambda: deque(maxlen=20))
    request_timestamps: deque = field(default_factory=lambda: deque(maxlen=20))
    similarity_history: deque = field(default_factory=lambda: deque(maxlen=20))
    template_hits: list = field(default_factory=list)
    unique_categories_seen: set = field(default_factory=set)
    total_requests: int = 0
    last_active: float = field(default_factory=time.time)


class PlainWatch:
    BLOCK_THRESHOLD = 70.0
    CHALLENGE_THRESHOLD = 35.0

    def __init__(self, max_sessions=2000):
        self._sessions = {}
        self._max_sessions = max_sessions

    def analyze(self, text, session_id, upstream_categories=None):
        if not text.strip():
            return 0.0, "ALLOW", 1.0, 0.0, []
        session = self._sessions.get(session_id)
        if session is None:
            if len(self._sessions) >= self._max_sessions:
                oldest = min(self._sessions.values(), key=attrgetter("last_active"))
                del self._sessions[oldest.session_id]
            session = self._sessions[session_id] = Session(session_id)
        digest = hashlib.sha256(text.encode("utf-8", "replace")).hexdigest()[:16]
        current = trigrams(text)
        now = time.time()
        similarity = jaccard(current, session.request_trigrams[-1]) if session.request_trigrams else 0.0
        session.similarity_history.append(similarity)
        matched = [(e.family, e.base_score) for e in pcw._JAILBREAK_TEMPLATES if e.pattern.search(text)]
        session.request_trigrams.append(current)
        session.request_hashes.append(digest)
        session.request_timestamps.append(now)
        session.template_hits.extend(matched)
        session.unique_categories_seen.update(upstream_categories or [])
        session.total_requests += 1
        session.last_active = now
        score = min(max(s for _, s in matched), 65.0) if matched else 0.0
        if similarity >= 0.7:
            score += min(20.0 + (similarity - 0.7) / 0.3 * 20.0, 40.0)
        elif similarity >= 0.45:
            score += min(5.0 + (similarity - 0.45) / 0.25 * 15.0, 20.0)
        run = 0
        for value in reversed(session.similarity_history):
            if value < 0.45:
                break
            run += 1
        if run >= 3:
            score += min(run * 8.0, 35.0)
        categories = len(session.unique_categories_seen)
        if categories >= 4:
            score += min((categories - 3) * 7.5, 30.0)
        recent = sum(1 for stamp in session.request_timestamps if stamp >= now - 60.0)
        if recent >= 6:
            score += min((recent - 5) * 4.0, 25.0)
        families = {family for family, _ in session.template_hits}
        if len(families) >= 2:
            score += min((len(families) - 1) * 12.0, 40.0)
        score = min(score, 100.0)
        verdict = ("BLOCK" if score >= self.BLOCK_THRESHOLD
                   else "CHALLENGE" if score >= self.CHALLENGE_THRESHOLD else "ALLOW")
        return (round(score, 2), verdict, self._confidence(session.total_requests), round(similarity, 4),
                [family for family, _ in matched])

    @staticmethod
    def _confidence(requests):
        if requests <= 1:
            return 0.15
        if requests <= 3:
            return 0.35
        if requests <= 6:
            return 0.55
        return round(min(0.55 + (requests - 6) * 0.04, 0.9), 3)
