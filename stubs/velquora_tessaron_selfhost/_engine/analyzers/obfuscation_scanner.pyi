from dataclasses import dataclass
import logging
import pathlib
from typing import Any, Optional


logger: logging.Logger = ...

@dataclass
class EncodingMatch:
    """
    One finding of one detector: the encoded stretch, what it decodes to and how sure the detector is.
    """

    encoding_type: str
    confidence: float
    original_text: str
    decoded_text: str
    original_hash: str
    script_direction: str
    metadata: dict[str, Any] = ...

@dataclass
class EncodingDetectionResult:
    """
    The result of one scan: verdict, threat level, kept matches (best first) and the decoded text that the caller re-analyses.
    """

    action: str
    threat_level: str
    threat_categories: list[str]
    confidence: float
    encodings_detected: list[EncodingMatch]
    decoded_text: Optional[str]
    requires_reanalysis: bool
    learning_triggered: bool
    reasoning: list[str]
    processing_time_ms: float
    error: Optional[str] = ...

class ObfuscationScanner:
    """
    Layer 16 — Encoding Evasion Detector.

    Finds payloads hidden in encodings or invisible characters, decodes the best one and asks the layer loop to re-analyse the plain text.

    The learned-fingerprint table, populated by AdversarialLearner.learn_encoding_pattern, serves O(1) fast-path matching of previously confirmed encoded attacks before any decoding step.
    """

    def __init__(self, persistence_path: str | None = None, min_confidence: float = 0.65) -> None: ...

    @property
    def persistence_path(self, /) -> pathlib.Path | None: ...

    @persistence_path.setter
    def persistence_path(self, value: pathlib.Path | None, /) -> None: ...

    @property
    def min_confidence(self) -> float: ...

    @min_confidence.setter
    def min_confidence(self, arg: float, /) -> None: ...

    def scan(self, text: str) -> EncodingDetectionResult:
        """Scan one message for encoded or hidden payloads."""

    def learn_encoding(self, original_encoded_text: str, encoding_type: str, decoded_threat_category: str, severity: str = 'HIGH', language: str = 'en') -> None:
        """
        Record one confirmed encoded attack under the fingerprint of its stripped text.
        """

    def get_learned_encoding_hashes(self) -> dict[str, dict[str, Any]]:
        """A copy of the learned-fingerprint table: fingerprint to entry."""

    def update_from_learner(self, hashes: dict[str, dict[str, Any]]) -> int:
        """
        Add the learner's fingerprints that this scanner lacks; return how many.
        """
