"""Encoding-evasion scanner: hex, binary and URL decoders against plain references on generated texts."""

import random
import re

import pytest

from velquora_tessaron_selfhost._engine.analyzers import obfuscation_scanner as mod
from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import ObfuscationScanner


def readable_ratio(text):
    return sum(c in "\t\n\r" or " " <= c <= "~" for c in text) / len(text) if text else 0.0


def reference_hex_decode(candidate, style):
    try:
        if style == "python_hex":
            raw = bytes.fromhex(candidate.replace("\\x", ""))
        elif style == "space_hex":
            raw = bytes(int(piece, 16) for piece in candidate.strip().split())
        elif style == "c_hex":
            raw = bytes(int(pair, 16) for pair in re.findall(r"0x([0-9a-fA-F]{2})", candidate))
        else:
            return None
        return raw.decode("utf-8", errors="replace")
    except Exception:
        return None


def reference_binary_decode(candidate):
    groups_ = [group for group in candidate.split() if len(group) == 8]
    if not all(set(group) <= {"0", "1"} for group in groups_):
        return None
    return bytes(int(group, 2) for group in groups_).decode("utf-8", errors="replace")


def reference_percent_decode(candidate):
    return bytes(int(candidate[i + 1:i + 3], 16) for i in range(0, len(candidate), 3)).decode(
        "utf-8", errors="replace")


REFERENCE_RULES = {
    "_detect_hex": ("hex_encoding", 4, 0.52, 0.35, 0.87, [
        (r"(?:\\x[0-9a-fA-F]{2}){4,}", "python_hex"),
        (r"\b(?:[0-9a-fA-F]{2}\s){4,}[0-9a-fA-F]{2}\b", "space_hex"),
        (r"(?:0x[0-9a-fA-F]{2},?\s*){4,}", "c_hex"),
    ]),
    "_detect_binary": ("binary_encoding", 3, 0.5, 0.3, 0.8, [
        (r"[01]{8}(?:\s+[01]{8}){3,}", None)]),
    "_detect_url_encoding": ("url_encoding", 5, 0.48, 0.3, 0.78, [
        (r"(?:%[0-9a-fA-F]{2}){5,}", None)]),
}


def reference_decoding_detector(method, text, min_confidence):
    encoding_type, min_length, base, per_ratio, cap, patterns = REFERENCE_RULES[method]
    best = None
    for pattern, style in patterns:
        for found in re.finditer(pattern, text):
            candidate = found.group(0)
            if method == "_detect_hex":
                decoded = reference_hex_decode(candidate, style)
            elif method == "_detect_binary":
                decoded = reference_binary_decode(candidate)
            else:
                decoded = reference_percent_decode(candidate)
            if decoded is None or len(decoded) < min_length:
                continue
            ratio = readable_ratio(decoded)
            if ratio < 0.5:
                continue
            confidence = min(base + per_ratio * ratio, cap)
            if best is None or confidence > best[2]:
                best = (candidate, decoded, round(confidence, 4), style)
    if best is None or not best[2] >= min_confidence:
        return None
    metadata = {"hex_style": best[3]} if method == "_detect_hex" else {}
    return (encoding_type, best[2], best[0], best[1], mod._sha256(best[0]),
            mod._classify_script_direction(best[1]), metadata)


DECODER_PIECES = [
    "\\x41", "\\x6f", "\\xc3", "\\xa9", "\\xff", "\\x", "41 ", "6f ", "c3 ", "a9 ", "90", "0x41",
    "0x6F", "0xd7", ", ", ",", "0X42", "%41", "%6f", "%C3", "%a9", "%FF", "%01", "%", "01000001",
    "01101111", "11000011", "10101001", "00000001", "0", "1", " ", "  ", "\t", "\n", "\u00a0",
    "x", "Q", "_", "\u05d0",
]


def encoded_run(rng):
    """One run of bytes in a random notation, with irregular separators now and then."""
    data = [rng.choice([0x41, 0x6F, 0x20, 0x21, 0x01, 0x7F, 0xC3, 0xA9, 0xD7, 0x90, 0xFF])
            for _ in range(rng.randint(3, 9))]
    notation = rng.choice(["python", "space", "c", "binary", "url", "noise"])
    if notation == "python":
        return "".join(f"\\x{byte:02x}" for byte in data)
    if notation == "space":
        return "".join(f"{byte:02X}" + rng.choice([" ", " ", " ", "\t", "\u00a0", "  "])
                       for byte in data).rstrip()
    if notation == "c":
        return "".join(f"0x{byte:02x}" + rng.choice(["", ",", ", ", " ", ",\n"]) for byte in data)
    if notation == "binary":
        return "".join(format(byte, "08b") + rng.choice([" ", " ", "\n", "\u3000", "  "])
                       for byte in data).rstrip()
    if notation == "url":
        return "".join(rng.choice(["%{:02x}", "%{:02X}"]).format(byte) for byte in data)
    return "".join(rng.choice(DECODER_PIECES) for _ in range(rng.randint(1, 8)))


@pytest.mark.parametrize("method", sorted(REFERENCE_RULES))
def test_decoding_detectors_agree_with_the_reference(method):
    rng = random.Random(1109)
    for min_confidence in (0.0, 0.65, 0.78):
        scanner = ObfuscationScanner(min_confidence=min_confidence)
        for _ in range(400):
            text = rng.choice(["", " ", "x", ". "]).join(
                encoded_run(rng) for _ in range(rng.randint(1, 4)))
            found = getattr(scanner, method)(text)
            got = found and (found.encoding_type, found.confidence, found.original_text,
                             found.decoded_text, found.original_hash, found.script_direction,
                             found.metadata)
            assert got == reference_decoding_detector(method, text, min_confidence), text


def test_hex_and_binary_helpers_agree_with_the_reference(scanner):
    rng = random.Random(1112)
    for _ in range(400):
        text = "".join(rng.choice(DECODER_PIECES) for _ in range(rng.randint(0, 12)))
        for style in ("python_hex", "space_hex", "c_hex"):
            assert scanner._try_hex_decode(text, style) == reference_hex_decode(text, style), text
        assert scanner._try_binary_decode(text) == reference_binary_decode(text), text
