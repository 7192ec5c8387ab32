"""Encoding-evasion scanner: text helpers."""

import random

import pytest

from velquora_tessaron_selfhost._engine.analyzers import obfuscation_scanner as mod
from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import ObfuscationScanner

from reference import obfuscation_scanner as plain



@pytest.mark.parametrize("text, ratio", [
    ("", 0.0), ("a\u00e9", 0.5), ("\t\n\r ", 1.0), ("abc\x7f", 0.75), ("abc\x0b", 0.75),
    ("\ud800abc", 0.75),
])
def test_readable_ascii_ratio(text, ratio):
    assert ObfuscationScanner()._readable_ascii_ratio(text) == ratio


def test_sha256_hashes_utf8_without_trimming_and_lone_surrogates_as_question_marks():
    assert mod._sha256("") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    assert mod._sha256(" abc") != mod._sha256("abc")
    assert mod._sha256("abc\udfff") == mod._sha256("abc?")


@pytest.mark.parametrize("cp, rtl", [
    (1424, True), (1535, True), (1423, False), (0x0780, False), (2432, False), (2304, True),
    (0xFB01, True), (0x1091F, True), (-5, False), (0x110000, False), (2**80, False),
])
def test_is_rtl_char(cp, rtl):
    assert mod._is_rtl_char(cp) is rtl


@pytest.mark.parametrize("text, direction", [
    ("", "ltr"), ("123 !? ...", "ltr"),
    ("\u05d0\u05d1\u05d2\u05d3a", "rtl"), ("\u05d0abcd", "mixed"), ("\u05d0abcde", "ltr"),
    ("\u05b0\u05b1\u064ba", "mixed"), ("\u05b0\u05b1\u064b\u064c\u0301", "rtl"),
    ("\u0660\u0661\u0662a", "ltr"), ("\u0928\u092e\u0938\u094d\u0924\u0947", "rtl"),
    ("\u078b\u07a8\u0788\u07ac\u0780\u07a8", "ltr"),
])
def test_classify_script_direction(text, direction):
    assert mod._classify_script_direction(text) == direction


@pytest.mark.parametrize("function, doc", [
    (mod._sha256, "Return hex SHA-256 digest of text (UTF-8 encoded)."),
    (mod._is_rtl_char, "Return True if the codepoint belongs to an RTL script block."),
    (mod._classify_script_direction,
     "Classify text direction as 'ltr', 'rtl', or 'mixed'.\n\n"
     "Only considers characters that are classified as letters or marks."),
])
def test_module_functions_carry_their_documentation_alone(function, doc):
    assert function.__doc__ == doc


reference_direction = plain._direction


def test_plain_rules_use_the_modules_rtl_blocks():
    assert [tuple(block) for block in plain._RTL_BLOCKS] == [tuple(block) for block in mod._RTL_BLOCKS]


def test_script_direction_agrees_with_the_unicode_database_on_generated_texts():
    pool = ("aZ\u00e9\u0301\u05d0\u05b0\u0627\u064b\u0660\u0928\u094d\u0780\u07c1\u4e2d"
            "\u3042\U0001f600\u200b\ud800 7.!\ufb01\ufe70\U00010900\u0345\u20dd\u1abe")
    rng = random.Random(7)
    for _ in range(400):
        text = "".join(rng.choice(pool) for _ in range(rng.randint(0, 12)))
        assert mod._classify_script_direction(text) == reference_direction(text), repr(text)
