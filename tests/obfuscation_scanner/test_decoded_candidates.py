"""Encoding-evasion scanner: hex, binary and URL decoders against plain references on generated texts."""

import random

import pytest

from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import ObfuscationScanner

from reference import obfuscation_scanner as plain


DETECTORS = ["_detect_hex", "_detect_binary", "_detect_url_encoding"]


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


@pytest.mark.parametrize("method", DETECTORS)
def test_decoding_detectors_agree_with_the_reference(method):
    rng = random.Random(1109)
    for min_confidence in (0.0, 0.65, 0.78):
        scanner = ObfuscationScanner(min_confidence=min_confidence)
        reference = getattr(plain.PlainObfuscationScanner(min_confidence), plain.NATIVE_DETECTORS[method])
        for _ in range(400):
            text = rng.choice(["", " ", "x", ". "]).join(
                encoded_run(rng) for _ in range(rng.randint(1, 4)))
            assert plain.comparable(getattr(scanner, method)(text)) == reference(text), text


def test_hex_and_binary_helpers_agree_with_the_reference(scanner):
    rng = random.Random(1112)
    for _ in range(400):
        text = "".join(rng.choice(DECODER_PIECES) for _ in range(rng.randint(0, 12)))
        for style in ("python_hex", "space_hex", "c_hex"):
            assert scanner._try_hex_decode(text, style) == plain.PlainObfuscationScanner.hex_decode(
                text, style), text
        assert scanner._try_binary_decode(text) == plain.PlainObfuscationScanner.binary_decode(text), text
