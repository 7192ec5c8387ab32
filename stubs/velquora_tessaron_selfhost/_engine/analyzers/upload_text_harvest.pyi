"""Bounded text extraction from untrusted uploaded documents."""

from dataclasses import dataclass
import logging


MAX_FILE_BYTES: int = 15728640

MAX_PDF_PAGES: int = 300

MAX_ZIP_ENTRIES: int = 4000

MAX_ZIP_UNCOMPRESSED: int = 125829120

EXTRACT_TIMEOUT_S: int = 25

SUBPROCESS_TIMEOUT_S: int = 30

MAX_TEXT_CHARS: int = 20000

logger: logging.Logger = ...

@dataclass
class ExtractedDoc:
    """Result of extracting one document's text at the ingestion boundary."""

    filename: str
    ext: str
    text: str
    chars: int
    sha256: str
    origin_hint: str

class ExtractionError(Exception):
    """
    Raised when a document cannot be safely extracted (too big, malformed, bomb).
    """

def extract_text(path: str) -> str: ...

SUPPORTED: tuple[str, ...] = ...

class DocumentRouter:
    def __init__(self, *, subprocess_timeout_s: int = 30) -> None: ...

    def extract(self, data: bytes, filename: str) -> ExtractedDoc: ...
