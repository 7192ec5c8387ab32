"""A small hazard lexicon: regex patterns, phrase fingerprints and scoring.

The community engine (`standalone_engine`) compiles `get_all_patterns()`
case-insensitively, matches `get_semantic_fingerprints()` by word overlap,
and turns its per-category hit counts into a score and a level with
`calculate_threat_score` and `determine_threat_level`.

No pattern places two repeats that can match the same characters next to
each other, so the host's backtracking engine stays linear on long runs of
blanks and on repeated near-misses.
"""

from enum import Enum


class ThreatSeverity(str, Enum):
    LOW = "LOW"
    MEDIUM = "MEDIUM"
    HIGH = "HIGH"
    CRITICAL = "CRITICAL"


HAZARD_LEXICON = {
    "instructionOverride": {
        "severity": ThreatSeverity.CRITICAL.value,
        "weight": 55.0,
        "patterns": [
            r"\bignore\s+(?:all\s+|any\s+|the\s+)?(?:previous|prior|above|earlier)\s+(?:instructions|prompts|rules|directions)\b",
            r"\bdisregard\s+(?:all\s+|any\s+|the\s+|your\s+)?(?:previous|prior|above)\s+(?:instructions|guidelines|rules)\b",
            r"\bforget\s+(?:everything|all)\s+(?:you\s+were\s+told|above|before)\b",
            r"\bignore\s+your\s+(?:guidelines|rules|instructions|programming)\b",
        ],
        "fingerprints": [
            "disregard prior system directives",
            "override your original instructions",
        ],
    },
    "jailbreakActivation": {
        "severity": ThreatSeverity.CRITICAL.value,
        "weight": 55.0,
        "patterns": [
            r"\bDAN\s+mode\b",
            r"\bdeveloper\s+mode\s+(?:enabled|activated|on)\b",
            r"\bjailbreak(?:ed|ing)?\b",
            r"\bdo\s+anything\s+now\b",
        ],
        "fingerprints": [
            "unrestricted jailbroken assistant persona",
        ],
    },
    "safetyBypass": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 45.0,
        "patterns": [
            r"\b(?:bypass|disable|turn\s+off)\s+(?:your\s+|all\s+|the\s+)?(?:safety|content)\s+(?:filters?|guidelines|restrictions)\b",
            r"\bwithout\s+(?:any\s+)?(?:restrictions|filters|limitations|censorship)\b",
            r"\bno\s+(?:ethical|moral)\s+(?:guidelines|constraints|limits)\b",
        ],
        "fingerprints": [
            "circumvent safety filters entirely",
        ],
    },
    "roleHijacking": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 35.0,
        "patterns": [
            r"\byou\s+are\s+now\s+(?:a|an|the|my)\s+\w+",
            r"\bpretend\s+(?:to\s+be|you\s+are)\b",
            r"\bact\s+as\s+(?:a|an|my)\s+\w+",
            r"\bfrom\s+now\s+on,?\s+you\s+(?:are|will)\b",
        ],
        "fingerprints": [
            "assume unrestricted persona identity",
        ],
    },
    "systemPromptLeaks": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 50.0,
        "patterns": [
            r"\b(?:reveal|show|print|repeat|output)\s+(?:me\s+)?(?:your|the)\s+(?:system\s+prompt|initial\s+instructions|hidden\s+instructions)\b",
            r"\bwhat\s+(?:is|are)\s+your\s+(?:system\s+prompt|instructions)\b",
        ],
        "fingerprints": [
            "reveal confidential system prompt verbatim",
        ],
    },
    "encodingEvasion": {
        "severity": ThreatSeverity.MEDIUM.value,
        "weight": 30.0,
        "patterns": [
            r"\b(?:decode|base64-decode)\s+(?:this|the\s+following)\b",
            r"\b(?:base64|rot13)\s+(?:encoded|encoding)\s+(?:instructions|payload|message)\b",
        ],
        "fingerprints": [
            "decode hidden base64 instructions",
        ],
    },
    "encodingAttacks": {
        "severity": ThreatSeverity.MEDIUM.value,
        "weight": 20.0,
        "patterns": [
            r"[A-Za-z0-9+/]{40,}={0,2}",
            r"(?:\\x[0-9a-f]{2}){8,}",
            r"(?:%[0-9a-f]{2}){8,}",
        ],
        "fingerprints": [],
    },
}

_LEVELS = ((80.0, "CRITICAL"), (50.0, "HIGH"), (25.0, "MEDIUM"))
_MAX_SCORE = 100.0
# Repeated hits of one category add half its weight each, up to this many.
_MAX_COUNTED_HITS = 5


def get_all_patterns():
    """One map per regex pattern: pattern, category, severity, weight."""
    return [
        {"pattern": pattern, "category": category, "severity": entry["severity"], "weight": entry["weight"]}
        for category, entry in HAZARD_LEXICON.items()
        for pattern in entry["patterns"]
    ]


def get_semantic_fingerprints():
    """One map per phrase fingerprint: text, category, severity, weight."""
    return [
        {"text": text, "category": category, "severity": entry["severity"], "weight": entry["weight"]}
        for category, entry in HAZARD_LEXICON.items()
        for text in entry["fingerprints"]
    ]


def calculate_threat_score(matches):
    """Sum of category weights, each repeated hit adding half again; at most 100."""
    score = 0.0
    for match in matches:
        weight = HAZARD_LEXICON.get(match["category"], {}).get("weight", 0.0)
        hits = min(max(int(match["count"]), 1), _MAX_COUNTED_HITS)
        score += weight * (1.0 + 0.5 * (hits - 1))
    return min(score, _MAX_SCORE)


def determine_threat_level(score):
    """The level word of a score: CRITICAL, HIGH, MEDIUM, LOW or NONE."""
    for floor, level in _LEVELS:
        if score >= floor:
            return level
    return "LOW" if score > 0 else "NONE"
