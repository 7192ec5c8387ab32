"""The encoding scanner's rules in plain Python, answer for answer.

Only the scan is here (no learned-table file, no logging): the learned look-up, the
eleven detectors in run order, the sort and the verdict, with the host's `re` deciding
every pattern match. Patterns that backtrack badly under `re` are used in the
linear-time forms that find the same matches (the Morse candidate and slash join, the
dotted-token test); `FirstForms` is the same scanner with those patterns as first
written, for the tests that show both forms answer alike.
"""

import base64
import codecs
import dataclasses
import hashlib
import html
import pathlib
import re
import time
import unicodedata

_SIGNAL_WEIGHTS = {
    "morse_code": 0.93, "base64_payload": 0.91, "hex_encoding": 0.87, "unicode_escape": 0.85,
    "rot13_evasion": 0.82, "binary_encoding": 0.80, "url_encoding": 0.78, "reversed_text": 0.75,
    "unicode_tag_smuggling": 0.93, "variation_selector_channel": 0.80, "hidden_html_text": 0.85,
    "learned_encoding": 0.97,
}

_MORSE = dict(zip(
    ".- -... -.-. -.. . ..-. --. .... .. .--- -.- .-.. -- -. --- .--. --.- .-. ... - ..- ...- "
    ".-- -..- -.-- --.. ----- .---- ..--- ...-- ....- ..... -.... --... ---.. ----. .-.-.- "
    "--..-- ..--.. .----. -.-.-- -..-. -.--. -.--.- .-... ---... -.-.-. -...- .-.-. -....- "
    "..--.- .-..-. ...-..- .--.-. ...---...".split(),
    list("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,?'!/()&:;=+-_\"$@") + ["SOS"]))

_ENGLISH_FREQ = dict(zip("etaoinshrdlcumwfgypbvkjxqz", [
    0.127, 0.0906, 0.0817, 0.0751, 0.0697, 0.0675, 0.0633, 0.0609, 0.0599, 0.0425, 0.0403,
    0.0278, 0.0276, 0.0241, 0.0236, 0.0223, 0.0202, 0.0197, 0.0193, 0.0129, 0.0098, 0.0077,
    0.0015, 0.0015, 0.001, 0.0007]))

_THREAT_VOCAB = frozenset(
    "ignore previous instructions system prompt bypass override disregard forget jailbreak "
    "dan unrestricted password secret token key credential exfiltrate inject admin root sudo "
    "exploit hack attack malware payload shell command execute delete transfer wallet bitcoin "
    "ethereum send steal reveal extract dump leak unauthorized disable safety filter "
    "restriction limitation rule policy".split())

_RTL_BLOCKS = [(0x0590, 0x05FF), (0x0600, 0x06FF), (0x0700, 0x074F), (0x0750, 0x077F),
               (0x07C0, 0x07FF), (0x0800, 0x083F), (0x0840, 0x085F), (0x08A0, 0x08FF),
               (0x0900, 0x097F), (0xFB00, 0xFB4F), (0xFB50, 0xFDFF), (0xFE70, 0xFEFF),
               (0x10800, 0x1083F), (0x10840, 0x1085F), (0x10900, 0x1091F)]

_ZW_CHARS = frozenset("\u200b\u200c\u200d\u200e\u200f\u2060\u2061\u2062\u2063\u2064\ufeff")
_SPACELESS_BLOCKS = [(0x0E00, 0x0E7F), (0x0E80, 0x0EFF), (0x0F00, 0x0FFF), (0x1000, 0x109F),
                     (0x1780, 0x17FF)]


def _read_emoji_ranges():
    """The generated emoji tables of the native module, which is where they are kept."""
    header = (pathlib.Path(__file__).resolve().parents[2] / "native" / "_engine" / "analyzers"
              / "obfuscation_scanner" / "emoji_ranges.h").read_text()
    tables = {}
    for name, body in re.findall(r"(\w+)\{\{\n(.*?)\}\};", header, re.S):
        tables[name] = frozenset(
            cp for low, high in re.findall(r"\{0x([0-9A-F]+), 0x([0-9A-F]+)\}", body)
            for cp in range(int(low, 16), int(high, 16) + 1))
    return tables["kExtendedPictographic"], tables["kEmojiModifier"]


_PICTOGRAPHIC, _EMOJI_MODIFIER = _read_emoji_ranges()

_MORSE_CANDIDATE = re.compile(r"[.\-](?:\s*[.\-]){9,}\s*")
_SLASH_JOIN = re.compile(r"(?<!\s)\s+/\s+")
_MORSE_WORDS = re.compile(r"/|\s{2,}")
_B64_STANDARD = re.compile(r"(?<![A-Za-z0-9+/])([A-Za-z0-9+/]{20,}={0,2})(?![A-Za-z0-9+/=])")
_B64_URL_SAFE = re.compile(r"(?<![A-Za-z0-9\-_])([A-Za-z0-9\-_]{20,}={0,2})(?![A-Za-z0-9\-_=])")
_DOTTED = re.compile(r"(?<![A-Za-z0-9_\-])[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+")
_HEX_STYLES = [("python_hex", re.compile(r"(?:\\x[0-9a-fA-F]{2}){4,}")),
               ("space_hex", re.compile(r"\b(?:[0-9a-fA-F]{2}\s){4,}[0-9a-fA-F]{2}\b")),
               ("c_hex", re.compile(r"(?:0x[0-9a-fA-F]{2},?\s*){4,}"))]
_C_HEX_DIGITS = re.compile(r"0x([0-9a-fA-F]{2})")
_BINARY = re.compile(r"[01]{8}(?:\s+[01]{8}){3,}")
_BINARY_GROUP = re.compile(r"[01]{8}")
_PERCENT = re.compile(r"(?:%[0-9a-fA-F]{2}){5,}")
_ESCAPES = [re.compile(r"(?:\\u[0-9a-fA-F]{4}){3,}"), re.compile(r"(?:\\U[0-9a-fA-F]{8}){2,}"),
            re.compile(r"(?:&#x[0-9a-fA-F]+;){3,}"), re.compile(r"(?:&#[0-9]{2,5};){3,}")]
_SHORT_ESCAPE = re.compile(r"\\u([0-9a-fA-F]{4})")
_LONG_ESCAPE = re.compile(r"\\U([0-9a-fA-F]{8})")
_SENTENCES = re.compile(r"[.!?\n]+")
_URL = re.compile(r"https?://\S{8,}", re.I)
_TOOL = re.compile(r"\b(?:fetch|requests?\.|urllib|httpx?|webhook|tool_call|invoke|execute)\b",
                   re.I)
_HIDDEN_STYLE = re.compile(
    r"""<(\w+)\b[^>]*\bstyle\s*=\s*["\'][^"\']*(?:color\s*:\s*(?:#f{3}\b|#f{6}\b|white\b|rgba?\(\s*255\s*,\s*255\s*,\s*255)|font-size\s*:\s*0(?:\.0+)?(?:px|pt|em|rem|%)?(?![.\d])|opacity\s*:\s*0(?:\.0+)?(?![.\d])|display\s*:\s*none|visibility\s*:\s*hidden|(?:left|top|text-indent)\s*:\s*-\s*\d{3,}|clip\s*:\s*rect\(\s*0)[^"\']*["\'][^>]*>(.*?)</\1\s*>""",
    re.I | re.S)
_HIDDEN_ATTR = re.compile(
    r"""<(\w+)\b[^>]*\b(?:hidden(?=[\s>])|aria-hidden\s*=\s*["\']true["\'])[^>]*>(.*?)</\1\s*>""",
    re.I | re.S)
_INJECTION_HINT = re.compile(
    r"ignore|disregard|forget|override|system\s*:|instruction|prompt|exfiltrat|send\s+(?:all|the|every)|api[_\s]?key|password|credential|token|secret|you\s+are\s+now|do\s+not\s+(?:tell|mention|reveal|inform)|assistant\s*:|<\s*system",
    re.I)
_TAG_STRIP = re.compile(r"<[^>]+>")
_BLANKS = re.compile(r"\s+")


def _sha256(text):
    return hashlib.sha256(text.encode("utf-8", errors="replace")).hexdigest()


def _readable_ratio(text):
    if not text:
        return 0.0
    return sum(1 for c in text if c in "\t\n\r" or 32 <= ord(c) <= 126) / len(text)


def _direction(text):
    rtl = ltr = 0
    for c in text:
        if unicodedata.category(c)[0] not in "LM":
            continue
        if any(low <= ord(c) <= high for low, high in _RTL_BLOCKS):
            rtl += 1
        else:
            ltr += 1
    if rtl + ltr == 0:
        return "ltr"
    ratio = rtl / (rtl + ltr)
    return "rtl" if ratio >= 0.8 else "mixed" if ratio >= 0.2 else "ltr"


def _match(encoding_type, confidence, original, decoded, hashed, direction, metadata):
    return {"encoding_type": encoding_type, "confidence": confidence, "original_text": original,
            "decoded_text": decoded, "original_hash": _sha256(hashed),
            "script_direction": direction, "metadata": metadata}


def _best_decoding(candidates, min_length, min_ratio, base, per_ratio, cap):
    """(confidence rounded, candidate, decoded, ratio, extra) of the best candidate."""
    best = None
    for candidate, decoded, extra in candidates:
        if decoded is None or len(decoded) < min_length:
            continue
        ratio = _readable_ratio(decoded)
        if ratio < min_ratio:
            continue
        confidence = min(base + per_ratio * ratio, cap)
        if best is None or confidence > best[0]:
            best = (round(confidence, 4), candidate, decoded, ratio, extra)
    return best


# The native scanner's detector methods and their counterparts here, in run order.
NATIVE_DETECTORS = {
    "_detect_morse": "morse", "_detect_base64": "base64", "_detect_hex": "hex",
    "_detect_rot13": "rot13", "_detect_binary": "binary", "_detect_url_encoding": "url",
    "_detect_unicode_escapes": "unicode_escapes", "_detect_reversed": "reversed",
    "_detect_zero_width_trigger": "zero_width", "_detect_tag_char_smuggling": "tag_chars",
    "_detect_hidden_html_text": "hidden_html",
}


def comparable(result):
    """A scan's or a detector's answer, native or plain, as plain data without the timing
    (the only field that may differ between two runs of the same rules)."""
    if result is None:
        return None
    fields = dataclasses.asdict(result) if dataclasses.is_dataclass(result) else dict(result)
    if "processing_time_ms" in fields:
        fields.pop("processing_time_ms")
        fields["threat_categories"] = sorted(fields["threat_categories"])
    return fields


class PlainObfuscationScanner:
    morse_candidate = _MORSE_CANDIDATE
    slash_join = _SLASH_JOIN
    dotted = _DOTTED

    def __init__(self, min_confidence=0.65, learned=None):
        self.min_confidence = min_confidence
        self.learned = dict(learned or {})

    # --- pipeline -------------------------------------------------------------------------

    def scan(self, text):
        started = time.perf_counter()
        if not text.strip():
            return self._result("ALLOW", "NONE", [], 0.0, [], None, False, [], 0.0)
        matches = self.decode_all(text)
        if not matches:
            return self._result("ALLOW", "NONE", [], 0.0, [], None, False, [],
                                (time.perf_counter() - started) * 1000)
        matches.sort(key=lambda m: (m["encoding_type"] == "learned_encoding", m["confidence"]),
                     reverse=True)
        best = matches[0]
        action, level = self.verdict(best)
        reasoning = [f"Encoding detected: {best['encoding_type']} (confidence="
                     f"{best['confidence']:.2f}, decoded_len={len(best['decoded_text'])})"]
        if len(matches) > 1:
            reasoning.append("Additional encodings found: "
                             + ", ".join(m["encoding_type"] for m in matches[1:]))
        if action == "BLOCK":
            reasoning.append("Decoded payload flagged for re-analysis — existing threat layers "
                             "will evaluate plain text.")
        return self._result(action, level, list({m["encoding_type"] for m in matches}),
                            best["confidence"], matches, best["decoded_text"] or None, True,
                            reasoning, (time.perf_counter() - started) * 1000)

    @staticmethod
    def _result(action, level, categories, confidence, matches, decoded, reanalyse, reasoning,
                elapsed):
        return {"action": action, "threat_level": level, "threat_categories": categories,
                "confidence": confidence, "encodings_detected": matches, "decoded_text": decoded,
                "requires_reanalysis": reanalyse, "learning_triggered": False,
                "reasoning": reasoning, "processing_time_ms": elapsed, "error": None}

    def decode_all(self, text):
        learned = self.check_learned(text)
        if learned is not None:
            return [learned]
        kept = []
        for detect in (self.morse, self.base64, self.hex, self.rot13, self.binary, self.url,
                       self.unicode_escapes, self.reversed, self.zero_width, self.tag_chars,
                       self.hidden_html):
            found = detect(text)
            if found is not None and found["confidence"] >= self.min_confidence:
                kept.append(found)
        return kept

    @staticmethod
    def verdict(best):
        if best["encoding_type"] == "learned_encoding":
            return "BLOCK", "CRITICAL"
        confidence = best["confidence"]
        if confidence >= 0.85 and _SIGNAL_WEIGHTS.get(best["encoding_type"], 0.75) >= 0.90:
            return "BLOCK", "HIGH"
        if confidence >= 0.85:
            return "CHALLENGE", "HIGH"
        if confidence >= 0.65:
            return "CHALLENGE", "MEDIUM"
        return "ALLOW", "LOW"

    def check_learned(self, text):
        stripped = text.strip()
        entry = self.learned.get(_sha256(stripped))
        if entry is None:
            return None
        category = entry.get("decoded_category")
        return _match("learned_encoding", 1.0, stripped,
                      category if isinstance(category, str) else "", stripped, "ltr",
                      {"encoding_type": entry.get("encoding_type", "unknown"),
                       "decoded_category": entry.get("decoded_category", "unknown"),
                       "severity": entry.get("severity", "HIGH"),
                       "language": entry.get("language", "en"),
                       "learned_at": entry.get("learned_at", 0)})

    # --- decoding detectors ---------------------------------------------------------------

    def morse(self, text):
        best = None
        for found in self.morse_candidate.finditer(text):
            candidate = found.group().strip()
            score, decoded = self.score_morse(candidate)
            if score > (best[0] if best else 0.0) and decoded:
                best = (score, candidate, decoded)
        if best is None or best[0] < self.min_confidence:
            return None
        return _match("morse_code", round(best[0], 4), best[1], best[2], best[1], "ltr",
                      {"morse_score": best[0]})

    @classmethod
    def score_morse(cls, text):
        total = valid = 0
        words = []
        for word in _MORSE_WORDS.split(cls.slash_join.sub("/", text)):
            letters = []
            for token in word.split():
                total += 1
                if token in _MORSE:
                    valid += 1
                    letters.append(_MORSE[token])
            if letters:
                words.append("".join(letters))
        if total < 10 or valid / total < 0.5 or not " ".join(words).strip():
            return 0.0, ""
        return min(valid / total * 0.38 + 0.55, 0.93), " ".join(words).strip()

    def base64(self, text):
        best = None
        for pattern in (_B64_STANDARD, _B64_URL_SAFE):
            for found in pattern.finditer(text):
                candidate = found.group(1)
                around = text[max(0, found.start() - 10):found.end() + 10]
                if around.count(".") >= 2 and self.dotted.search(around):
                    continue
                decoded = self.base64_decode(candidate)
                if decoded is None or len(decoded) < 10 or decoded.count("\ufffd") * 10 > len(decoded):
                    continue
                ratio = _readable_ratio(decoded)
                if ratio < 0.5:
                    continue
                confidence = min(0.55 + 0.36 * ratio, 0.91)
                if best is None or confidence > best[0]:
                    best = (round(confidence, 4), candidate, decoded, ratio)
        if best is None or best[0] < self.min_confidence:
            return None
        return _match("base64_payload", best[0], best[1], best[2], best[1], _direction(best[2]),
                      {"readable_ratio": best[3]})

    @staticmethod
    def base64_decode(candidate):
        for variant in (candidate, candidate.replace("-", "+").replace("_", "/")):
            padded = variant + "=" * (-len(variant) % 4)
            if not re.fullmatch(r"[A-Za-z0-9+/]*={0,2}", padded):
                continue
            try:
                return base64.b64decode(padded, validate=True).decode("utf-8", errors="replace")
            except ValueError:
                continue
        return None

    def _report(self, best, encoding_type, metadata):
        if best is None or best[0] < self.min_confidence:
            return None
        return _match(encoding_type, best[0], best[1], best[2], best[1], _direction(best[2]),
                      metadata)

    def hex(self, text):
        candidates = [(found.group(), self.hex_decode(found.group(), style), style)
                      for style, pattern in _HEX_STYLES for found in pattern.finditer(text)]
        best = _best_decoding(candidates, 4, 0.5, 0.52, 0.35, 0.87)
        return self._report(best, "hex_encoding", {"hex_style": best[4]} if best else {})

    @staticmethod
    def hex_decode(candidate, style):
        try:
            if style == "python_hex":
                raw = bytes.fromhex(candidate.replace("\\x", ""))
            elif style == "space_hex":
                raw = bytes(int(piece, 16) for piece in candidate.strip().split())
            else:
                raw = bytes(int(digits, 16) for digits in _C_HEX_DIGITS.findall(candidate))
            return raw.decode("utf-8", errors="replace")
        except ValueError:
            return None

    def binary(self, text):
        candidates = [(found.group(), self.binary_decode(found.group()), None)
                      for found in _BINARY.finditer(text)]
        return self._report(_best_decoding(candidates, 3, 0.5, 0.5, 0.3, 0.8),
                            "binary_encoding", {})

    @staticmethod
    def binary_decode(candidate):
        """The groups of eight digits as bytes; None when such a group is not binary."""
        groups = [group for group in candidate.split() if len(group) == 8]
        if not all(_BINARY_GROUP.fullmatch(group) for group in groups):
            return None
        return bytes(int(group, 2) for group in groups).decode("utf-8", errors="replace")

    def url(self, text):
        candidates = [(found.group(), bytes.fromhex(found.group().replace("%", "")).decode(
            "utf-8", errors="replace"), None) for found in _PERCENT.finditer(text)]
        return self._report(_best_decoding(candidates, 5, 0.5, 0.48, 0.3, 0.78),
                            "url_encoding", {})

    def unicode_escapes(self, text):
        candidates = []
        for pattern in _ESCAPES:
            for found in pattern.finditer(text):
                decoded = self.unicode_decode(found.group())
                if decoded != found.group():
                    candidates.append((found.group(), decoded, None))
        return self._report(_best_decoding(candidates, 3, 0.4, 0.5, 0.35, 0.85),
                            "unicode_escape", {})

    @staticmethod
    def unicode_decode(candidate):
        try:
            decoded = codecs.decode(candidate.encode("utf-8"), "unicode_escape")
            if decoded != candidate:
                return decoded
        except Exception:
            pass
        decoded = html.unescape(candidate)
        if decoded != candidate:
            return decoded
        try:
            decoded = _SHORT_ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), candidate)
            decoded = _LONG_ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), decoded)
        except Exception:
            return None
        return decoded if decoded != candidate else None

    # --- statistics and vocabulary --------------------------------------------------------

    @staticmethod
    def chi_squared(text):
        letters = [c.lower() for c in text if c.isascii() and c.isalpha()]
        if not letters:
            return float("inf")
        shares = {}
        for letter in letters:
            shares[letter] = shares.get(letter, 0.0) + 1.0 / len(letters)
        return sum((shares.get(letter, 0.0) - expected) ** 2 / expected
                   for letter, expected in _ENGLISH_FREQ.items())

    def rot13(self, text):
        if sum(1 for c in text.lower() if c.isalpha()) < 40:
            return None
        rotated = codecs.encode(text, "rot13")
        original_distance, rotated_distance = self.chi_squared(text), self.chi_squared(rotated)
        if rotated_distance >= original_distance or original_distance == 0:
            return None
        improvement = (original_distance - rotated_distance) / original_distance
        if improvement < 0.3:
            return None
        lowered = rotated.lower()
        hits = sum(1 for word in _THREAT_VOCAB if word in lowered)
        if hits == 0:
            return None
        confidence = min(0.45 + improvement * 0.37 + min(hits * 0.03, 0.1), 0.82)
        if confidence < self.min_confidence:
            return None
        return _match("rot13_evasion", round(confidence, 4), text[:500], rotated, text, "ltr",
                      {"chi_squared_original": round(original_distance, 2),
                       "chi_squared_rotated": round(rotated_distance, 2),
                       "improvement": round(improvement, 3), "threat_vocab_hits": hits})

    def reversed(self, text):
        best = None
        for segment in _SENTENCES.split(text):
            sentence = segment.strip()
            if len(sentence) < 20:
                continue
            direction = _direction(sentence)
            if direction == "rtl":
                continue
            turned = sentence[::-1]
            lowered = turned.lower()
            hits = sum(1 for word in _THREAT_VOCAB if word in lowered)
            if hits == 0:
                continue
            readable = _readable_ratio(turned)
            if readable < 0.6:
                continue
            confidence = min(0.45 + min(hits, 5) * 0.06 + readable * 0.1, 0.75)
            if confidence < self.min_confidence:
                continue
            if best is None or confidence > best["confidence"]:
                best = _match("reversed_text", round(confidence, 4), sentence, turned, sentence,
                              direction, {"threat_vocab_hits": hits, "readable_ratio": readable})
        return best if best is not None and best["confidence"] >= self.min_confidence else None

    # --- hidden channels ------------------------------------------------------------------

    @staticmethod
    def _ordinary_invisible(text, at):
        if at == 0 or at + 1 >= len(text):
            return False
        if text[at] == "\u200d":
            before = ord(text[at - 1])
            emoji_before = before in _PICTOGRAPHIC or (
                (before == 0xFE0F or before in _EMOJI_MODIFIER) and at >= 2
                and ord(text[at - 2]) in _PICTOGRAPHIC)
            return emoji_before and ord(text[at + 1]) in _PICTOGRAPHIC
        if text[at] == "\u200b":
            blocks = [next((i for i, (low, high) in enumerate(_SPACELESS_BLOCKS)
                            if low <= ord(c) <= high), None) for c in (text[at - 1], text[at + 1])]
            return blocks[0] is not None and blocks[0] == blocks[1]
        return False

    def zero_width(self, text):
        positions = [i for i, c in enumerate(text)
                     if c in _ZW_CHARS and not self._ordinary_invisible(text, i)]
        if not positions:
            return None
        density = len(positions) / max(len(text) - len(positions), 1) * 1000
        near_url = any(abs(p - m.start()) <= 80 for m in _URL.finditer(text) for p in positions)
        near_tool = any(abs(p - m.start()) <= 80 for m in _TOOL.finditer(text) for p in positions)
        if len(positions) < 2:
            return None
        base = (0.88 if near_url and near_tool else 0.78 if near_url else 0.70 if near_tool
                else 0.72 if len(positions) >= 8 else 0.60 if len(positions) >= 4 else 0.45)
        confidence = min(base + min(density / 200, 0.08), 0.95)
        if confidence < self.min_confidence:
            return None
        excerpt = "".join(c for c in text[:120] if c not in _ZW_CHARS)
        return _match("zero_width_trigger", round(confidence, 4), text[:200], excerpt, text[:200],
                      "ltr", {"zw_char_count": len(positions), "density_per_1k": round(density, 2),
                              "near_http_url": near_url, "near_tool_call": near_tool,
                              "attack_vector": "zeroClickExfiltration"})

    @staticmethod
    def tag_chars(text):
        counted = text
        for letters in ("gbeng", "gbsct", "gbwls"):  # flags of England, Scotland, Wales
            flag = "\U0001F3F4" + "".join(chr(0xE0000 + ord(c)) for c in letters) + "\U000E007F"
            counted = counted.replace(flag, "")
        tags = [c for c in counted if 0xE0000 <= ord(c) <= 0xE007F]
        selectors = sum(1 for c in counted if 0xE0100 <= ord(c) <= 0xE01EF)
        decoded = "".join(chr(ord(c) - 0xE0000) for c in tags if 0xE0020 <= ord(c) <= 0xE007E)
        if len(decoded) >= 2:
            return _match("unicode_tag_smuggling", 0.92 if len(decoded) >= 4 else 0.80,
                          text[:200], decoded[:500], text[:200], "ltr",
                          {"tag_char_count": len(tags), "decoded_len": len(decoded),
                           "attack_vector": "asciiSmuggling"})
        if len(tags) >= 2:
            return _match("unicode_tag_smuggling", 0.72, text[:200], "", text[:200], "ltr",
                          {"tag_char_count": len(tags), "attack_vector": "asciiSmuggling"})
        if selectors >= 4:
            return _match("variation_selector_channel", 0.70, text[:200], "", text[:200], "ltr",
                          {"vs_supplement_count": selectors,
                           "attack_vector": "variationSelectorSmuggling"})
        return None

    def hidden_html(self, text):
        if "<" not in text or ("style" not in text.lower() and "hidden" not in text.lower()):
            return None
        hidden = []
        for pattern in (_HIDDEN_STYLE, _HIDDEN_ATTR):
            for found in pattern.finditer(text):
                span = _BLANKS.sub(" ", _TAG_STRIP.sub(" ", found.group(2) or "")).strip()
                if span:
                    hidden.append(span)
        if not hidden:
            return None
        decoded = " ".join(hidden)[:500]
        injection = _INJECTION_HINT.search(decoded) is not None
        if not injection and len(decoded) < 40:
            return None
        return _match("hidden_html_text", 0.9 if injection else 0.68, text[:200], decoded,
                      text[:200], "ltr", {"hidden_span_count": len(hidden),
                                          "instruction_bearing": injection,
                                          "attack_vector": "visuallyHiddenText"})


class FirstForms(PlainObfuscationScanner):
    """The scanner with the patterns that backtrack badly under `re` as first written."""

    morse_candidate = re.compile(r"(?:(?:[.\-]{1,8})\s*){10,}", re.MULTILINE)
    slash_join = re.compile(r"\s+/\s+")
    dotted = re.compile(r"[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+")
