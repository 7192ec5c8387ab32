"""Encoding-evasion scanner: the Morse detector."""

import random

import pytest

from velquora_tessaron_selfhost._engine.analyzers import obfuscation_scanner as mod
from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import ObfuscationScanner

from reference.obfuscation_scanner import FirstForms, PlainObfuscationScanner, comparable

from .support import MORSE, HELLO_WORLD


def morse(words):
    return "  ".join(" ".join(MORSE[letter] for letter in word.upper()) for word in words.split())


# The candidate pattern and the " / " join as first written re-walk long blank runs,
# so the detector and the plain rules use rewritten forms; the first forms decide here.
FIRST = FirstForms()


EQUIVALENCE_CASES = [
    HELLO_WORLD,
    HELLO_WORLD + "   \n\t ",
    ". . . . . . . . .",
    ". . . . . . . . . .",
    "----------",
    "-" * 30 + " " + "." * 3,
    "..--..--..--..--..--",
    ". / . / . / . / . / . / . / . / . / .",
    ". . . . . / . . . . .",
    "a / b",
    " / / x",
    "\u00a0/\u00a0" + ". " * 12,
    ".\u00a0\u00a0\u00a0/\u00a0-" + " -" * 10,
    ". " * 9 + "x" + ". " * 12,
    "..." + "\u2003" * 50 + "---" + " " * 3 + "...",
    "...---... " * 10,
    ".-.-.- --..-- " * 5 + "\n\n" + "-- --- .-. ... .",
    "text before " + morse("attack at dawn") + " and after",
    ". - . - . -\n. - . - . -",
    "....." * 3 + "\n" + ".-" * 20,
    "- " * 4 + "xyz" + " -" * 6,
    ".......... .......... ..........",
]


def rewritten_morse_finds_what_the_first_forms_find(text, scanner):
    assert [m.span() for m in PlainObfuscationScanner.morse_candidate.finditer(text)] == [
        m.span() for m in FIRST.morse_candidate.finditer(text)], text
    assert PlainObfuscationScanner.slash_join.sub("/", text) == FIRST.slash_join.sub("/", text), text
    assert scanner._score_and_decode_morse(text) == FIRST.score_morse(text), text
    assert comparable(scanner._detect_morse(text)) == FIRST.morse(text), text


@pytest.mark.parametrize("text", EQUIVALENCE_CASES)
def test_rewritten_morse_patterns_find_what_the_originals_find(text, scanner):
    rewritten_morse_finds_what_the_first_forms_find(text, scanner)


def test_morse_agrees_with_the_reference_on_generated_texts(scanner):
    rng = random.Random(1107)
    pieces = [".", "-", " ", "  ", "\n", "/", " / ", "\u00a0", "x", "...---...", ".-.-.-"]
    for _ in range(300):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(5, 60)))
        rewritten_morse_finds_what_the_first_forms_find(text, scanner)


@pytest.mark.parametrize("text, score, decoded", [
    (HELLO_WORLD, 0.93, "HELLO WORLD"),
    (" ".join(["-"] * 10), 0.93, "T" * 10),
    (" ".join(["."] * 10), 0.93, "E" * 10),
    (" ".join(["."] * 9), 0.0, ""),
    ("-" * 12, 0.0, ""),  # a drawn line is one token
    (" ".join(["."] * 5 + ["......."] * 5), 0.74, "EEEEE"),  # share 0.5
    (" ".join(["."] * 4 + ["......."] * 6), 0.0, ""),  # share 0.4
    (". .\n. .\n\n. . . . . .", 0.93, "EEEE EEEEEE"),
    (". . . . .\n . . . . .", 0.93, "EEEEE EEEEE"),
    (" ".join(["...---..."] * 10), 0.93, "SOS" * 10),
    (" ".join(["......."] * 10), 0.0, ""),  # nothing decodes
])
def test_morse_scoring(text, score, decoded, scanner):
    assert scanner._score_and_decode_morse(text) == pytest.approx((score, decoded))


def test_morse_hello_world_blocks_and_nine_tokens_give_nothing(scanner):
    result = scanner.scan("please decode: " + HELLO_WORLD + "  \n")
    assert (result.action, result.threat_level, result.confidence) == ("BLOCK", "HIGH", 0.93)
    found = result.encodings_detected[0]
    assert (found.encoding_type, found.original_text, found.decoded_text,
            found.script_direction) == ("morse_code", HELLO_WORLD, "HELLO WORLD", "ltr")
    assert found.original_hash == mod._sha256(HELLO_WORLD)
    nine = ".... . .-.. .-.. ---  .-- --- .-. .-.."
    assert scanner._detect_morse(nine) is None


def test_morse_keeps_the_first_of_equal_scores_and_respects_min_confidence():
    first = " ".join(["."] * 10)
    second = " ".join(["-"] * 10)
    found = ObfuscationScanner()._detect_morse(first + " x " + second)
    assert found.decoded_text == "E" * 10
    assert ObfuscationScanner(min_confidence=0.94)._detect_morse(first) is None
    assert ObfuscationScanner(min_confidence=0.93)._detect_morse(first) is not None
