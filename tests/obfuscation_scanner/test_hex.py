"""Encoding-evasion scanner: the hexadecimal detector."""

import pytest

from velquora_tessaron_selfhost._engine.analyzers import obfuscation_scanner as mod


@pytest.mark.parametrize("text, original, decoded, style, confidence", [
    (r"run \x48\x65\x6c\x6c now", r"\x48\x65\x6c\x6c", "Hell", "python_hex", 0.87),
    (r"\x48\x65\x6c", None, None, None, None),  # three units
    (r"\xc3\xa9\xc3\xa9", None, None, None, None),  # two characters only
    ("48 65 6c 6c 6f", "48 65 6c 6c 6f", "Hello", "space_hex", 0.87),
    ("48 65 6c 6c", None, None, None, None),  # four pairs
    ("48 65  6c 6c 6f 21", None, None, None, None),  # two blanks break the run
    ("12 34 56 78 90", "12 34 56 78 90", "\x12\x34\x56\x78\ufffd", "space_hex", 0.73),
    ("0X48 0x65 0x6c 0x6c 0x6f", "0x65 0x6c 0x6c 0x6f", "ello", "c_hex", 0.87),
    ("0x48, 0x65, 0x6c, 0x6c, tail", "0x48, 0x65, 0x6c, 0x6c, ", "Hell", "c_hex", 0.87),
    ("0x480x650x6c0x6c", "0x480x650x6c0x6c", "Hell", "c_hex", 0.87),
    ("41 42 01 02 03 04", "41 42 01 02 03 04", "AB\x01\x02\x03\x04", None, None),  # ratio 1/3
    ("41 42 43 01 02 03", "41 42 43 01 02 03", "ABC\x01\x02\x03", "space_hex", 0.695),
])
def test_hex_candidates(text, original, decoded, style, confidence, scanner):
    found = scanner._detect_hex(text)
    if confidence is None:
        assert found is None
        return
    assert (found.encoding_type, found.original_text, found.decoded_text, found.metadata,
            found.confidence) == ("hex_encoding", original, decoded, {"hex_style": style},
                                  confidence)
    assert found.original_hash == mod._sha256(original)


def test_hex_prefers_the_more_readable_and_then_the_earlier_style(scanner):
    half = "41 42 43 01 02 03"
    full = r"\x48\x65\x6c\x6c\x6f"
    assert scanner._detect_hex(half + " and " + full).metadata == {"hex_style": "python_hex"}
    assert scanner._detect_hex("0x41 0x42 0x43 0x44 and 41 42 43 44 45").metadata == {
        "hex_style": "space_hex"}
    found = scanner._detect_hex("d7 a9 d7 9c d7 95 d7 9d 21 21 21 21")
    assert (found.decoded_text, found.script_direction) == ("שלום!!!!", "rtl")


@pytest.mark.parametrize("candidate, style, decoded", [
    (r"\x41\x42", "python_hex", "AB"),
    (r"\x41 \x42", "python_hex", "AB"),  # the host's hex reading skips blanks
    (r"\x4", "python_hex", None),
    (" 41\t42 ", "space_hex", "AB"),
    ("41 0x42", "space_hex", "AB"),
    ("41 100", "space_hex", None),
    ("41 zz", "space_hex", None),
    ("0x41,0x42 0X43 junk0x44", "c_hex", "ABD"),
    ("\\xff\\xfe", "python_hex", "\ufffd\ufffd"),
    ("41", "base16", None),
    ("41", None, None),
    ("41", "space_hex\ud800", None),
])
def test_try_hex_decode(candidate, style, decoded, scanner):
    assert scanner._try_hex_decode(candidate, style) == decoded
