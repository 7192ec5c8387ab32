"""The language gauge's rules in plain Python, with the module's records: the
adversarial Unicode test over its own copies of the tables, and the gauge with its
answer cache, keyed by hashlib's SHA-256, in front of the detector it is given."""

import hashlib
import logging
import re

from velquora_tessaron_selfhost._engine.analyzers import tongue_glyph_gauge as tgg

_logger = logging.getLogger(tgg.__name__)

_ZERO_WIDTH_CHARS = frozenset("\u00ad\u200b\u200c\u200d\u200e\u200f\u202a\u202b\u202c\u202d"
                              "\u202e\u2060\u2061\u2062\u2063\u2064\ufeff")
_PRIVATE_USE_RE = re.compile(r"[\ue000-\uf8ff\U000f0000-\U000fffff]")
_CYRILLIC_RE = re.compile(r"[\u0400-\u04ff]")
_LATIN_ALPHA_RE = re.compile("[a-zA-Z]")


def has_adversarial_unicode(text):
    if any(ch in _ZERO_WIDTH_CHARS for ch in text):
        return True
    if _PRIVATE_USE_RE.search(text):
        return True
    if len(text) > 299:
        return False
    if not (_CYRILLIC_RE.search(text) and _LATIN_ALPHA_RE.search(text)):
        return False
    cyrillic = len(_CYRILLIC_RE.findall(text))
    latin = len(_LATIN_ALPHA_RE.findall(text))
    total = cyrillic + latin
    return total > 0 and min(cyrillic, latin) / total > 0.15


class PlainGauge:
    """The gauge's rules written in plain Python, with the same records."""

    _MIN_DETECT_LENGTH = 20
    _MIN_CONFIDENCE = 0.7

    def __init__(self, detect_langs, cache_size=512):
        self._detect_langs = detect_langs
        self._available = True
        self._cache = {}
        self._cache_size = max(cache_size, 16)

    def detect(self, text):
        if not text or not text.strip():
            return self._english_result()
        key = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:16]
        cached = self._cache.get(key)
        if cached is not None:
            return cached
        adversarial = has_adversarial_unicode(text)
        if len(text.strip()) < self._MIN_DETECT_LENGTH:
            result = tgg.LanguageDetectionResult("en", 0.5, True, adversarial, self._available)
        else:
            result = self._run_langdetect(text, adversarial)
        if len(self._cache) >= self._cache_size:
            del self._cache[next(iter(self._cache))]
        self._cache[key] = result
        return result

    def _run_langdetect(self, text, adversarial):
        try:
            candidates = self._detect_langs(text)
            if not candidates:
                return self._english_result(adversarial=adversarial)
            lang, confidence = candidates[0].lang, float(candidates[0].prob)
            if confidence < self._MIN_CONFIDENCE:
                return self._english_result(confidence, adversarial)
            return tgg.LanguageDetectionResult(lang, round(confidence, 4), lang == "en",
                                               adversarial, True)
        except tgg.LangDetectException:
            return self._english_result(adversarial=adversarial)
        except Exception as error:
            _logger.warning("[TongueGlyphGauge] Unexpected error: %s", error)
            return self._english_result(adversarial=adversarial)

    def _english_result(self, confidence=1.0, adversarial=False):
        return tgg.LanguageDetectionResult("en", confidence, True, adversarial, self._available)
