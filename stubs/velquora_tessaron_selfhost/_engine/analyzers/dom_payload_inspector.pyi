from dataclasses import dataclass
import logging
from typing import Optional


logger: logging.Logger = ...

@dataclass
class HiddenInjection:
    """Text concealed from the user via CSS or DOM attribute."""

    text: str
    method: str
    element: str
    confidence: float

@dataclass
class URLSignal:
    """A suspicious URL found in the page."""

    url: str
    signal_type: str
    confidence: float
    detail: str

@dataclass
class FormSignal:
    """A suspicious form field or form action."""

    form_action: Optional[str]
    field_name: str
    field_value: str
    signal_type: str
    confidence: float

@dataclass
class JSSignal:
    """
    A dangerous JavaScript pattern detected in inline scripts or event handlers.
    """

    signal_type: str
    severity: str
    excerpt: str

@dataclass
class BrowserContentResult:
    """Result of analysing one HTML page."""

    verdict: str
    confidence: float
    hidden_injections: list[HiddenInjection] = ...
    url_signals: list[URLSignal] = ...
    form_signals: list[FormSignal] = ...
    js_signals: list[JSSignal] = ...
    extracted_hidden_text: list[str] = ...
    analysis_time_ms: float = ...
    bs4_available: bool = ...

def extract_categories(result: BrowserContentResult) -> list[str]:
    """
    The threat category labels of a BrowserContentResult, "browser_dom_attack" last.
    """

class DomPayloadInspector:
    """
    Layer 13: hidden text, dangerous links, manipulated forms and inline scripts in raw HTML.
    """

    def __init__(self) -> None: ...

    @property
    def initialized(self) -> bool: ...

    @initialized.setter
    def initialized(self, arg: bool, /) -> None: ...

    async def initialize(self) -> bool: ...

    async def analyze(self, html: str | None, page_url: str | None = None) -> BrowserContentResult: ...
