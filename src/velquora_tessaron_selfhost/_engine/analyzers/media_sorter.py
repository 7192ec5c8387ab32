"""Stand-in for the engine's media sorter: the record of one image found in a request."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass
class DetectedImage:
    """One encoded image and where it came from."""

    data: bytes
    mime_type: str
    origin_hint: str = ""
