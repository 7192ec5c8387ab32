from dataclasses import dataclass
from typing import Any, Optional


def normalize_tool_call(name: str | None, args: object) -> str:
    """Return a canonical structural signature string for a tool call."""

def shingles(sig: str) -> set[str]: ...

class MinHasher:
    """Deterministic MinHash: N independent salted-blake2b hashes."""

    def __init__(self, num_perm: int = 64) -> None: ...

    @property
    def num_perm(self) -> int: ...

    def signature(self, shs: set[str]) -> tuple[int, ...]: ...

    def jaccard(self, a: tuple[int, ...], b: tuple[int, ...]) -> float: ...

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

    def __init__(self, num_perm: int = 64, match_threshold: float = 0.5, dedup_threshold: float = 0.92, specificity_threshold: float = 0.5, max_signatures: int = 20000, seed_baseline: bool = True) -> None: ...

    @property
    def match_threshold(self) -> float: ...

    @match_threshold.setter
    def match_threshold(self, value: float, /) -> None: ...

    @property
    def dedup_threshold(self) -> float: ...

    @dedup_threshold.setter
    def dedup_threshold(self, value: float, /) -> None: ...

    @property
    def specificity_threshold(self) -> float: ...

    @specificity_threshold.setter
    def specificity_threshold(self, value: float, /) -> None: ...

    @property
    def max_signatures(self) -> int: ...

    @max_signatures.setter
    def max_signatures(self, value: int, /) -> None: ...

    def learn(self, name: str, args: object, category: str, *, confirmed: bool = True, severity: str = 'HIGH', source: str = 'confirmed') -> LearnOutcome:
        """
        Learn a confirmed-malicious tool call, gated on specificity + dedup + cap.
        """

    def match(self, name: str, args: object) -> MatchResult:
        """Fuzzy-match a new call against the learned structural signatures."""

    def add_benign(self, name: str, args: object) -> None: ...

    @property
    def size(self) -> int: ...

    def to_dict(self) -> dict[str, Any]: ...

    def load_dict(self, data: dict[str, Any]) -> int:
        """Load persisted signatures (replaces the store). Returns count loaded."""
