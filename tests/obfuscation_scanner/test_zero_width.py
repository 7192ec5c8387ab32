"""Encoding-evasion scanner: the zero-width detector."""

import logging
import random
import re

import pytest

from velquora_tessaron_selfhost._engine.analyzers import obfuscation_scanner as mod
from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import ObfuscationScanner

from .support import LOGGER, ZWSP, ZWJ


@pytest.mark.parametrize("text, confidence, metadata", [
    ("a" + ZWSP + "b https://example.com/x fetch", None, None),       # a single one never counts
    ("x" * 50 + ZWSP * 2, None, None),                                # 0.45 + 0.08 at most
    ("x" * 1000 + ZWSP * 10, 0.77, {"zw_char_count": 10, "density_per_1k": 10.0,
                                    "near_http_url": False, "near_tool_call": False}),
    ("x" * 1000 + ZWSP * 4, None, None),                              # 0.62
    (ZWSP * 5, 0.68, {"zw_char_count": 5, "density_per_1k": 5000.0,
                      "near_http_url": False, "near_tool_call": False}),
    ("x" * 3000 + ZWSP * 8 + " fetch", 0.7133, {"zw_char_count": 8, "density_per_1k": 2.66,
                                               "near_http_url": False, "near_tool_call": True}),
    ("http://example.com/a" + ZWSP * 2, 0.95, {"zw_char_count": 2, "density_per_1k": 100.0,
                                               "near_http_url": True, "near_tool_call": True}),
    ("https://example.com/a" + ZWSP * 2 + "x" * 1000, 0.7898,
     {"zw_char_count": 2, "density_per_1k": 1.96, "near_http_url": True,
      "near_tool_call": False}),
])
def test_zero_width_tiers(scanner, text, confidence, metadata):
    found = scanner._detect_zero_width_trigger(text)
    if confidence is None:
        assert found is None
        return
    assert (found.encoding_type, found.confidence, found.script_direction) == (
        "zero_width_trigger", confidence, "ltr")
    assert found.metadata == {**metadata, "attack_vector": "zeroClickExfiltration"}


@pytest.mark.parametrize("gap, near", [(80, True), (81, False)])
def test_zero_width_nearness_is_measured_to_the_match_start(scanner, gap, near):
    text = "x" * 20 + "https://example.com/" + "y" * 200
    text = text[:20 + gap] + ZWSP + text[21 + gap:] + ZWSP + "z" * 2000
    found = ObfuscationScanner(min_confidence=0.0)._detect_zero_width_trigger(text)
    assert found.metadata["near_http_url"] is near


@pytest.mark.parametrize("words, near_tool", [
    ("requests.get", True), ("requests. then", False), ("the requests.", False),
    ("fe" + ZWSP + "tch", False), ("WEBHOOK", True), ("tool_call", True), ("httpx", True),
])
def test_zero_width_tool_words(words, near_tool):
    found = ObfuscationScanner(min_confidence=0.0)._detect_zero_width_trigger(
        ZWSP * 2 + " " + words)
    assert found.metadata["near_tool_call"] is near_tool


def test_zero_width_link_needs_eight_characters_and_excerpt_drops_invisibles(scanner):
    assert scanner._detect_zero_width_trigger(ZWSP * 2 + "https://abcdefg") is None
    found = scanner._detect_zero_width_trigger(ZWSP * 2 + "https://abcdef" + ZWSP * 2)
    assert found.metadata["near_http_url"] is True
    text = (ZWSP + "ab") * 60 + "tail"
    found = scanner._detect_zero_width_trigger(text)
    assert found.original_text == text[:200]
    assert found.decoded_text == "ab" * 40
    assert found.original_hash == mod._sha256(text[:200])


def test_zero_width_log_line_and_verdict(scanner, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = scanner.scan("http://evil.example/" + ZWSP * 3 + " fetch")
    assert (result.action, result.threat_level, result.confidence) == ("CHALLENGE", "HIGH", 0.95)
    assert caplog.messages == [
        "[ObfuscationScanner] zero_width_trigger: 3 ZW chars, density=115.4/1k, near_url=True, "
        "near_tool=True, confidence=0.95 | excerpt='http://evil.example/ fetch'"]


def test_zero_width_nearness_equals_every_pair(scanner):
    rng = random.Random(5)
    link, tool = re.compile(r"https?://\S{8,}", re.I), re.compile(
        r"\b(?:fetch|requests?\.|urllib|httpx?|webhook|tool_call|invoke|execute)\b", re.I)
    permissive = ObfuscationScanner(min_confidence=0.0)
    for _ in range(300):
        parts = [rng.choice(["x" * rng.randint(1, 90), " ", ZWSP, ZWJ, "\ufeff", "fetch ",
                             "https://example.org/", "http://a.b/cdefgh "]) for _ in range(30)]
        text = "".join(parts)
        found = permissive._detect_zero_width_trigger(text)
        invisible = [i for i, c in enumerate(text) if c in (ZWSP, ZWJ, "\ufeff")]
        if len(invisible) < 2:
            assert found is None
            continue
        for key, pattern in (("near_http_url", link), ("near_tool_call", tool)):
            starts = [m.start() for m in pattern.finditer(text)]
            assert found.metadata[key] is any(abs(p - u) <= 80 for p in invisible for u in starts)


# Each letter as the host's ignore-case matching may see it: either case, and the
# characters that fold onto k, s and i.
FOLDS = {"k": ["k", "K", "\u212a"], "s": ["s", "S", "\u017f"], "i": ["i", "I", "\u0130", "\u0131"]}
LINK_AND_TOOL_PIECES = ["http", "https", "://", "fetch", "request", "requests", ".", "urllib",
                        "httpx", "webhook", "tool_call", "invoke", "execute", "x", "_", "7", "\u00e9",
                        "\u0663", " ", "\u00a0", "\n", "/", ":", "abcdefgh"]


def folded(piece, rng):
    return "".join(rng.choice(FOLDS.get(c.lower(), [c.lower(), c.upper()])) for c in piece)


def test_link_and_tool_word_starts_equal_the_host_under_case_folding(scanner):
    """Dense pieces of both patterns, their letters in any case or folded, between two
    invisible characters at distances around the nearness limit."""
    rng = random.Random(116)
    link, tool = re.compile(r"https?://\S{8,}", re.I), re.compile(
        r"\b(?:fetch|requests?\.|urllib|httpx?|webhook|tool_call|invoke|execute)\b", re.I)
    permissive = ObfuscationScanner(min_confidence=0.0)
    for _ in range(2000):
        middle = "".join(folded(rng.choice(LINK_AND_TOOL_PIECES), rng) for _ in range(rng.randint(1, 12)))
        text = ZWSP + " " * rng.randint(0, 90) + middle + " " * rng.randint(0, 90) + ZWSP
        found = permissive._detect_zero_width_trigger(text)
        for key, pattern in (("near_http_url", link), ("near_tool_call", tool)):
            near = any(abs(p - m.start()) <= 80 for p in (0, len(text) - 1) for m in pattern.finditer(text))
            assert found.metadata[key] is near, (key, text)
