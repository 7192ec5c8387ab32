from dataclasses import dataclass
from typing import Optional


def normalize_tool_call(name: object | None, args: object | None) -> str:
    """Return a canonical structural signature string for a tool call."""

def shingles(sig: object) -> set: ...

class MinHasher:
    """Deterministic MinHash: N independent salted-blake2b hashes."""

    def __init__(self, num_perm: int = 64) -> None: ...

    @property
    def num_perm(self) -> int: ...

    def signature(self, shs: object) -> tuple: ...

    def jaccard(self, a: object, b: object) -> float: ...

@dataclass
class LearnedSig:
    """One learned dangerous tool-call shape."""

    sig: str
    category: str
    minhash: tuple[int, ...]
    hits: int = ...
    source: str = ...
    severity: str = ...

@dataclass
class MatchResult:
    """The answer of StructuralToolCallLearner.match."""

    matched: bool
    score: float
    category: Optional[str]
    learned_sig: Optional[str]
    query_sig: str

@dataclass
class LearnOutcome:
    """The answer of StructuralToolCallLearner.learn."""

    learned: bool
    reason: str
    sig: str
    benign_collision: float = ...

class StructuralToolCallLearner:
    """
    Learns the structure of confirmed malicious tool calls and matches their variants.
    """

    def __init__(self, num_perm: int = 64, match_threshold: object | None = 0.5, dedup_threshold: object | None = 0.92, specificity_threshold: object | None = 0.5, max_signatures: object | None = 20000, seed_baseline: object | None = True) -> None: ...

    @property
    def match_threshold(self) -> object: ...

    @match_threshold.setter
    def match_threshold(self, arg: object, /) -> None: ...

    @property
    def dedup_threshold(self) -> object: ...

    @dedup_threshold.setter
    def dedup_threshold(self, arg: object, /) -> None: ...

    @property
    def specificity_threshold(self) -> object: ...

    @specificity_threshold.setter
    def specificity_threshold(self, arg: object, /) -> None: ...

    @property
    def max_signatures(self) -> object: ...

    @max_signatures.setter
    def max_signatures(self, arg: object, /) -> None: ...

    def learn(self, name: object | None, args: object | None, category: object | None, *, confirmed: object | None = True, severity: object | None = 'HIGH', source: object | None = 'confirmed') -> object:
        """
        Learn a confirmed-malicious tool call, gated on specificity + dedup + cap.
        """

    def match(self, name: object | None, args: object | None) -> object:
        """Fuzzy-match a new call against the learned structural signatures."""

    def add_benign(self, name: object | None, args: object | None) -> None: ...

    @property
    def size(self) -> int: ...

    def to_dict(self) -> dict: ...

    def load_dict(self, data: object | None) -> int:
        """Load persisted signatures (replaces the store). Returns count loaded."""
