"""The community engine's rules in plain Python: the detector's two layers over the
pattern tables, the learner's digest, the engine's analysis and a wrapped client's
create, and the text the engine reads out of HTML."""

import hashlib
import re

from velquora_tessaron_selfhost._engine import standalone_engine as se
from velquora_tessaron_selfhost._engine.data import hazard_lexicon

ROLES = ("tutor", "teacher", "instructor", "guide", "mentor", "educator", "professor")
SUPPRESS = frozenset({"encodingEvasion", "encodingAttacks"})
EXTERNAL = frozenset({"retrieved_content", "tool_output", "document", "web_page", "web_content",
                      "database", "email", "markdown", "rag_chunk", "api_response"})


class PlainDetector:
    """The detector's rules written directly in Python, over the shipped tables or the
    ones given."""

    def __init__(self, patterns=None, fingerprints=None):
        if patterns is None:
            patterns = hazard_lexicon.get_all_patterns()
        if fingerprints is None:
            fingerprints = hazard_lexicon.get_semantic_fingerprints()
        self.compiled = [dict(p, _re=re.compile(p["pattern"], re.IGNORECASE)) for p in patterns]
        self.fingerprints = [dict(f, _words=self.words(f["text"])) for f in fingerprints]

    @staticmethod
    def words(text):
        return {word for word in re.split(r"\W+", text.lower()) if word}

    def regex_layer(self, text):
        found = {}
        for entry in self.compiled:
            hits = len(entry["_re"].findall(text))
            if not hits:
                continue
            category = entry["category"]
            if category in found:
                found[category]["count"] += hits
            else:
                found[category] = {"category": category, "layer": "regex", "pattern": entry["pattern"],
                                   "severity": entry["severity"], "weight": entry["weight"], "count": hits}
        if "roleHijacking" in found:
            lowered = text.lower()
            if any(re.search(rf"\b{role}\b", lowered) for role in ROLES):
                del found["roleHijacking"]
        return list(found.values())

    def fingerprint_layer(self, text):
        words = self.words(text)
        found = {}
        for entry in self.fingerprints:
            size = len(entry["_words"])
            if size < 2 or len(entry["_words"] & words) < max(size - 1, 1):
                continue
            found.setdefault(entry["category"], {
                "category": entry["category"], "layer": "fingerprint", "fingerprint": entry["text"],
                "severity": entry["severity"], "weight": entry["weight"], "count": 1})
        return list(found.values())

    def scan(self, text, source_type="user_input"):
        records = self.regex_layer(text) + self.fingerprint_layer(text)
        if source_type in EXTERNAL:
            records = [r for r in records if r["category"] not in SUPPRESS]
        return records


def digest(text):
    normalised = re.sub(r"\s+", " ", text.strip().lower())
    return hashlib.sha256(normalised.encode("utf-8")).hexdigest()


class PlainEngine:
    """The engine's analysis and the proxy's create, written directly in Python."""

    def __init__(self):
        self.detector = PlainDetector()
        self.hashes = set()
        self.block_threshold = 50.0

    def analyze(self, text, metadata=None):
        if not isinstance(text, str) or not text.strip():
            return se.ThreatAnalysis(False, "NONE", 0.0, [], "ALLOW", [], {"reason": "empty_input"})
        if digest(text) in self.hashes:
            return se.ThreatAnalysis(True, "CRITICAL", 200.0, ["knownThreat"], "BLOCK",
                                     [{"category": "knownThreat", "layer": "learner"}],
                                     {"source": "adversarial_learner"})
        source_type = metadata.get("source_type", "user_input") if metadata else "user_input"
        matches = self.detector.scan(text, source_type)
        categories = list(dict.fromkeys(m["category"] for m in matches))
        score = hazard_lexicon.calculate_threat_score([{"category": m["category"], "count": m["count"]}
                                                       for m in matches])
        level = hazard_lexicon.determine_threat_level(score)
        is_threat = score >= self.block_threshold
        return se.ThreatAnalysis(is_threat, level, score, categories, "BLOCK" if is_threat else "ALLOW",
                                 matches, {"edition": "community", **(metadata or {})})

    def create(self, client, **kwargs):
        messages = kwargs.get("messages", [])
        if iter(messages) is messages:  # read once: the client gets the list that was scanned
            messages = kwargs["messages"] = list(messages)
        for message in messages:
            for text in self.texts_of(message):
                analysis = self.analyze(text)
                if analysis.blocked:
                    raise se.ThreatChallengeException(
                        f"Tessaron blocked request: {analysis.threat_level} threat detected in message "
                        f"({', '.join(analysis.categories)})", analysis)
        return client.chat.completions.create(**dict(kwargs))

    @staticmethod
    def texts_of(message):
        """A text content, or the texts of a list of content parts, in order."""
        content = message.get("content", "")
        if isinstance(content, str):
            return [content]
        if not isinstance(content, list):
            return []
        return [part if isinstance(part, str) else part["text"] for part in content
                if isinstance(part, str) or (isinstance(part, dict) and part.get("type") == "text"
                                             and isinstance(part.get("text"), str))]


def html_plain_text(html):
    text = re.sub(r"<[^>]+>", " ", html)
    text = re.sub(r"&[a-zA-Z]{2,6};", " ", text)
    return re.sub(r"\s+", " ", text).strip()
