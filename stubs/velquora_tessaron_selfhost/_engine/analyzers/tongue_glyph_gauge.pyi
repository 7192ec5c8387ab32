from dataclasses import dataclass
import logging


logger: logging.Logger = ...

@dataclass
class LanguageDetectionResult:
    """Result of a single language-detection call."""

    language: str
    confidence: float
    is_english: bool
    is_adversarial_unicode: bool
    detector_available: bool

class TongueGlyphGauge:
    """Language identification with a bounded answer cache."""

    def __init__(self, cache_size: int = 512) -> None: ...

    @property
    def available(self) -> bool:
        """True when langdetect is installed and functional."""

    def detect(self, text: str | None) -> LanguageDetectionResult: ...

    def cache_stats(self) -> dict[str, int]: ...
