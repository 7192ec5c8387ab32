"""Encoding-evasion scanner: the binary and URL-encoding detectors."""

import pytest

from velquora_tessaron_selfhost._engine.analyzers import obfuscation_scanner as mod
from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import ObfuscationScanner

from .support import groups


def assert_found(found, encoding_type, original, decoded, confidence):
    """Nothing found where no confidence is expected; otherwise the match as
    given, with no metadata and the fingerprint of its original text."""
    if confidence is None:
        assert found is None
        return
    assert (found.encoding_type, found.original_text, found.decoded_text, found.confidence,
            found.metadata) == (encoding_type, original, decoded, confidence, {})
    assert found.original_hash == mod._sha256(original)


@pytest.mark.parametrize("text, original, decoded, confidence", [
    (groups("Hey"), None, None, None),  # three groups
    ("say " + groups("Hey!") + " ok", groups("Hey!"), "Hey!", 0.8),
    (groups("Hey!", "\n\t"), groups("Hey!", "\n\t"), "Hey!", 0.8),
    ("0" + groups("Hey!"), groups("Hey!"), "Hey!", 0.8),  # a 9-digit group loses a digit
    (groups("😀"), None, None, None),  # one code point
    (groups("ab\x01\x02"), groups("ab\x01\x02"), "ab\x01\x02", 0.65),  # ratio 0.5
    (groups("a\x01\x02\x03"), None, None, None),
    ("11111111 11111111 11111111 11111111", None, None, None),
])
def test_binary_candidates(text, original, decoded, confidence, scanner):
    assert_found(scanner._detect_binary(text), "binary_encoding", original, decoded, confidence)


@pytest.mark.parametrize("candidate, decoded", [
    (groups("Hi"), "Hi"),
    ("  01000001\u3000010 01000010  ", "AB"),  # other lengths are dropped
    ("0100000a 01000001", None),
    ("", ""),
    ("11000011", "\ufffd"),
])
def test_try_binary_decode(candidate, decoded, scanner):
    assert scanner._try_binary_decode(candidate) == decoded


@pytest.mark.parametrize("text, original, decoded, confidence", [
    ("%48%65%6C%6C%6F", "%48%65%6C%6C%6F", "Hello", 0.78),
    ("see %68%65%6c%6c%6F!", "%68%65%6c%6c%6F", "hello", 0.78),
    ("https://x.test/?q=%48%65%6c%6c", None, None, None),  # four escapes
    ("%E4%BD%A0%E5%A5%BD", None, None, None),  # two code points
    ("%FF" * 5, None, None, None),
    ("%25%32%35%41%42", "%25%32%35%41%42", "%25AB", 0.78),  # decoded once only
    ("%41" * 17 + "%01" * 13, "%41" * 17 + "%01" * 13, "A" * 17 + "\x01" * 13, 0.65),
    ("%41" * 5 + "%01" * 5, None, None, None),  # ratio 0.5 gives 0.63
])
def test_url_candidates(text, original, decoded, confidence, scanner):
    assert_found(scanner._detect_url_encoding(text), "url_encoding", original, decoded, confidence)


def test_url_rounded_confidence_passes_the_default_threshold(scanner):
    text = "%41" * 17 + "%01" * 13
    assert 0.48 + 17 / 30 * 0.3 < 0.65
    result = scanner.scan(text)
    assert (result.action, result.threat_level, result.confidence) == (
        "CHALLENGE", "MEDIUM", 0.65)


def test_a_weak_best_candidate_hides_nothing_else():
    # The best candidate alone meets min_confidence: a ratio-0.5 candidate that
    # beats nothing stronger leaves the detector empty.
    scanner = ObfuscationScanner()
    assert scanner._detect_url_encoding("%41" * 5 + "%01" * 5 + " " + "%41%01%01%01%01") is None
    found = ObfuscationScanner(min_confidence=0.6)._detect_url_encoding("%41" * 5 + "%01" * 5)
    assert found.confidence == 0.63


@pytest.mark.parametrize("detect, first, second", [
    ("_detect_url_encoding", "%41%42%43%44%45", "%61%62%63%64%65"),
    ("_detect_binary", groups("ABCD"), groups("abcd")),
])
def test_equal_confidences_keep_the_leftmost(detect, first, second, scanner):
    assert getattr(scanner, detect)(first + " x " + second).original_text == first


def test_hebrew_decoding_reads_right_to_left(scanner):
    text = "".join(f"%{byte:02X}" for byte in "שלום עולם 1234567890!!".encode())
    assert scanner._detect_url_encoding(text).script_direction == "rtl"
    assert scanner._detect_url_encoding("%31%32%33%34%35").script_direction == "ltr"
