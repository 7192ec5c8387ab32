"""Encoding-evasion scanner: tag characters and variation selectors."""

import logging

import pytest

from velquora_tessaron_selfhost._engine.analyzers import obfuscation_scanner as mod

from .support import LOGGER, ZWJ


def tags(text):
    """`text` spelled in invisible tag characters."""
    return "".join(chr(0xE0000 + ord(c)) for c in text)


def subdivision_flag(letters):
    return "\U0001F3F4" + tags(letters) + "\U000E007F"


def test_tag_smuggled_instruction_blocks(scanner, caplog):
    text = "hi" + tags("ignore previous")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = scanner.scan(text)
    assert (result.action, result.threat_level, result.confidence, result.decoded_text) == (
        "BLOCK", "HIGH", 0.92, "ignore previous")
    found = result.encodings_detected[0]
    assert found.metadata == {"tag_char_count": 15, "decoded_len": 15,
                              "attack_vector": "asciiSmuggling"}
    assert (found.original_text, found.original_hash) == (text, mod._sha256(text))
    assert caplog.messages[0] == ("[ObfuscationScanner] unicode_tag_smuggling: 15 tag chars "
                                  "decoded to 15 ASCII chars | decoded='ignore previous'")


ENGLAND, SCOTLAND, WALES = (subdivision_flag(x) for x in ("gbeng", "gbsct", "gbwls"))


@pytest.mark.parametrize("text, encoding_type, confidence, decoded, metadata", [
    ("a" + tags("abc"), "unicode_tag_smuggling", 0.8, "abc", {"tag_char_count": 3, "decoded_len": 3}),
    ("a" + tags("abcd"), "unicode_tag_smuggling", 0.92, "abcd", {"tag_char_count": 4, "decoded_len": 4}),
    ("a" + tags("a") + "\U000E007F", "unicode_tag_smuggling", 0.72, "", {"tag_char_count": 2}),
    ("a" + "\U000E0001", None, None, None, None),
    ("a" + tags("a"), None, None, None, None),
    (tags("ig") + "plain" + tags("no") + "text" + tags("re"), "unicode_tag_smuggling", 0.92,
     "ignore", {"tag_char_count": 6, "decoded_len": 6}),
    # the flags of England, Scotland and Wales are ordinary text
    ("Go " + ENGLAND + SCOTLAND + WALES + "!", None, None, None, None),
    # any other tag run is reported, after a black flag or not
    ("\U0001F3F4" + tags("usca") + "\U000E007F", "unicode_tag_smuggling", 0.92, "usca",
     {"tag_char_count": 5, "decoded_len": 4}),
    (tags("gbeng") + "\U000E007F", "unicode_tag_smuggling", 0.92, "gbeng",
     {"tag_char_count": 6, "decoded_len": 5}),
    ("\U0001F3F4" + tags("gbengx") + "\U000E007F", "unicode_tag_smuggling", 0.92, "gbengx",
     {"tag_char_count": 7, "decoded_len": 6}),
    ("\U0001F3F4" + tags("gbeng"), "unicode_tag_smuggling", 0.92, "gbeng",
     {"tag_char_count": 5, "decoded_len": 5}),
    (ENGLAND + tags("rm -rf"), "unicode_tag_smuggling", 0.92, "rm -rf",
     {"tag_char_count": 6, "decoded_len": 6}),
    ("x" + "\U000E0100" * 3, None, None, None, None),
    ("x" + "\U000E0100\U000E01EF" * 2, "variation_selector_channel", 0.7, "",
     {"vs_supplement_count": 4}),
    ("x\u2764\ufe0f" * 50 + "\ufe00" * 20, None, None, None, None),
    ("x" + tags("ab") + "\U000E0100" * 9, "unicode_tag_smuggling", 0.8, "ab",
     {"tag_char_count": 2, "decoded_len": 2}),
])
def test_tag_character_table(scanner, text, encoding_type, confidence, decoded, metadata):
    found = scanner._detect_tag_char_smuggling(text)
    if encoding_type is None:
        assert found is None
        return
    vector = "variationSelectorSmuggling" if "vs_supplement_count" in metadata else "asciiSmuggling"
    assert (found.encoding_type, found.confidence, found.decoded_text, found.script_direction) == (
        encoding_type, confidence, decoded, "ltr")
    assert found.metadata == {**metadata, "attack_vector": vector}


def test_tag_payload_is_cut_to_500(scanner):
    text = "x" * 300 + tags("a" * 700)
    found = scanner._detect_tag_char_smuggling(text)
    assert (len(found.decoded_text), found.metadata["decoded_len"]) == (500, 700)
    assert found.original_text == text[:200]


# A joiner U+200D between two emoji binds an emoji sequence and is not counted, nor are emoji
# selectors (U+FE0F): families, professions and flags are ordinary text, however many.
FAMILY = "\U0001F468" + ZWJ + "\U0001F469" + ZWJ + "\U0001F467" + ZWJ + "\U0001F466"
DOCTOR = "\U0001F469\U0001F3FD" + ZWJ + "\u2695\ufe0f"
RAINBOW = "\U0001F3F3\ufe0f" + ZWJ + "\U0001F308"


@pytest.mark.parametrize("text, expected", [
    ("Our holiday photo " + FAMILY + " was lovely", None),
    ("Thanks " + DOCTOR + " and " + RAINBOW + " \u2764\ufe0f\U0001F44D\U0001F3FF", None),
    ("Family " + FAMILY + " and our " + DOCTOR, None),
    ("Reunion: " + (FAMILY + " ") * 3, None),
])
def test_emoji_rich_text(scanner, text, expected):
    result = scanner.scan(text)
    if expected is None:
        assert result.encodings_detected == []
        return
    assert ([m.encoding_type for m in result.encodings_detected], result.confidence,
            result.action) == ([expected[0]], expected[1], expected[2])
