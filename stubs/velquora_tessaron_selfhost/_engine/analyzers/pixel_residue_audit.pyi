from dataclasses import dataclass
import logging
from typing import List, Optional

from velquora_tessaron_selfhost._engine.analyzers.media_sorter import (
    DetectedImage as DetectedImage
)


logger: logging.Logger = ...

@dataclass
class StegoSignal:
    """A single steganography detection signal."""

    method: str
    channel: str
    anomaly_score: float
    p_value: float
    detail: str

@dataclass
class SteganographyResult:
    """Complete steganography analysis result for one or more images."""

    verdict: str
    is_stego: bool
    confidence: float
    composite_score: float
    signals: List[StegoSignal] = ...
    images_analyzed: int = ...
    analysis_time_ms: float = ...
    threshold_block: float = ...
    threshold_challenge: float = ...
    extracted_lsb_payload: Optional[bytes] = ...

class PixelResidueAudit:
    """Layer 10: statistical steganography detection on encoded images."""

    def __init__(self) -> None: ...

    @property
    def initialized(self) -> bool: ...

    @initialized.setter
    def initialized(self, arg: bool, /) -> None: ...

    async def initialize(self) -> bool:
        """Initialize the analyzer. Always succeeds."""

    async def analyze(self, images: list[DetectedImage]) -> SteganographyResult: ...
