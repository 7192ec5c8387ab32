"""Encoding-evasion scanner: records and module tables."""

import dataclasses
import logging

from velquora_tessaron_selfhost._engine.analyzers import obfuscation_scanner as mod
from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import (
    EncodingDetectionResult,
    EncodingMatch,
    ObfuscationScanner,
)

from reference import obfuscation_scanner as plain

from .support import LOGGER, MORSE, match


def test_records_are_dataclasses_with_fresh_defaults():
    first, second = match(), match()
    first.metadata["k"] = 1
    assert second.metadata == {}
    assert [f.name for f in dataclasses.fields(EncodingMatch)] == [
        "encoding_type", "confidence", "original_text", "decoded_text", "original_hash",
        "script_direction", "metadata"]
    result = EncodingDetectionResult(
        action="ALLOW", threat_level="NONE", threat_categories=[], confidence=0.0,
        encodings_detected=[], decoded_text=None, requires_reanalysis=False,
        learning_triggered=False, reasoning=[], processing_time_ms=0.0)
    assert result.error is None
    assert EncodingMatch.__module__ == mod.__name__


def test_signal_registry_and_weights():
    assert [name for name, _ in mod._SIGNAL_REGISTRY] == [
        "morse_code", "base64_payload", "hex_encoding", "unicode_escape", "rot13_evasion",
        "binary_encoding", "url_encoding", "reversed_text", "unicode_tag_smuggling",
        "variation_selector_channel", "hidden_html_text", "learned_encoding"]
    assert mod._SIGNAL_WEIGHTS == dict(mod._SIGNAL_REGISTRY)
    assert "zero_width_trigger" not in mod._SIGNAL_WEIGHTS
    blocking = {name for name, weight in mod._SIGNAL_REGISTRY if weight >= mod._AUTO_BLOCK_WEIGHT}
    assert blocking == {"morse_code", "base64_payload", "unicode_tag_smuggling", "learned_encoding"}
    assert (mod._AUTO_BLOCK_WEIGHT, mod._BLOCK_CONFIDENCE, mod._CHALLENGE_CONFIDENCE) == (
        0.90, 0.85, 0.65)
    assert mod.logger is logging.getLogger(LOGGER)


def test_module_tables():
    assert mod._MORSE_DECODE is mod._MORSE_TABLE
    assert mod._MORSE_TABLE["...---..."] == "SOS"
    assert mod._MORSE_TABLE[".-..-."] == '"'
    assert sorted(MORSE) == sorted("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,?'!/()&:;=+-_\"$@")
    assert plain._MORSE == mod._MORSE_TABLE
    assert mod._MIN_MORSE_TOKENS == 10
    assert list(mod._ENGLISH_FREQ) == list("etaoinshrdlcumwfgypbvkjxqz")
    assert (mod._ENGLISH_FREQ["e"], mod._ENGLISH_FREQ["b"], mod._ENGLISH_FREQ["z"]) == (
        0.127, 0.0129, 0.0007)
    assert isinstance(mod._THREAT_VOCAB, frozenset)
    assert {"ignore", "dan", "key", "policy"} <= mod._THREAT_VOCAB


def test_the_morse_scorer_reads_every_code_of_the_table():
    scanner = ObfuscationScanner()
    for code, text in mod._MORSE_TABLE.items():
        assert scanner._score_and_decode_morse(" ".join([code] * 10)) == (0.93, text * 10), code


def test_the_detectors_count_the_words_of_the_vocabulary_table():
    """Each word, written backwards, is found with every table word it holds, and no
    other."""
    scanner = ObfuscationScanner(min_confidence=0.0)
    assert plain._THREAT_VOCAB == mod._THREAT_VOCAB
    for word in mod._THREAT_VOCAB:
        sentence = f"{word} is the word of this sentence"
        found = scanner._detect_reversed(sentence[::-1])
        assert found.metadata["threat_vocab_hits"] == sum(
            other in sentence for other in mod._THREAT_VOCAB), word
