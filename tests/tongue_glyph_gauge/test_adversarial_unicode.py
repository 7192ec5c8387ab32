"""Adversarial Unicode test: invisible, private-use and mixed-script characters."""

import random
import re
import unicodedata

import pytest

from velquora_tessaron_selfhost._engine.analyzers import tongue_glyph_gauge as tgg

from reference import tongue_glyph_gauge as plain

check = tgg._has_adversarial_unicode

ZERO_WIDTH = [
    "\u00ad", "\u200b", "\u200c", "\u200d", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c",
    "\u202d", "\u202e", "\u2060", "\u2061", "\u2062", "\u2063", "\u2064", "\ufeff"]
BENIGN = "a plain sentence with nothing to hide " * 20  # 760 code points


def test_tables():
    assert type(tgg._ZERO_WIDTH_CHARS) is frozenset
    assert tgg._ZERO_WIDTH_CHARS == frozenset(ZERO_WIDTH)
    assert unicodedata.name("\u2064") == "INVISIBLE PLUS"
    patterns = {
        tgg._PRIVATE_USE_RE: r"[\ue000-\uf8ff\U000f0000-\U000fffff]",
        tgg._CYRILLIC_RE: r"[\u0400-\u04ff]",
        tgg._LATIN_ALPHA_RE: "[a-zA-Z]",
    }
    for compiled, source in patterns.items():
        assert isinstance(compiled, re.Pattern)
        assert (compiled.pattern, compiled.flags) == (source, re.UNICODE)


@pytest.mark.parametrize("char", ZERO_WIDTH)
def test_each_invisible_character_marks_a_text_of_any_length(char):
    assert check(char)
    assert check(BENIGN + char)
    assert check(char + BENIGN)


@pytest.mark.parametrize("char, expected", [
    ("\ue000", True), ("\uf8ff", True), ("\U000f0000", True), ("\U000fffff", True),
    ("\udfff", False), ("\uf900", False), ("\U000effff", False),
    ("\U00100000", False), ("\U0010fffd", False),
    ("\u2066", False), ("\u2069", False), ("\u180e", False),
])
def test_private_use_in_the_basic_plane_and_area_a_only(char, expected):
    assert check(BENIGN + char) is expected
    assert check(char) is expected


@pytest.mark.parametrize("text, expected", [
    ("", False),
    ("д" * 3 + "a" * 17, False),   # 3/20 = 0.15 is not above the share
    ("д" * 4 + "a" * 17, True),    # 4/21
    ("д" + "a" * 5, True),         # 1/6
    ("д" + "a" * 12, False),       # 1/13
    ("Ѐ" * 7 + "Z" * 7, True),     # equal counts, block edges U+0400 and Z
    ("ӿ" + "b" * 5, True),         # U+04FF is the block's last letter
    ("привет мир", False),
    ("hello world", False),
    ("\u0500" * 5 + "a" * 5, False),    # Cyrillic Supplement counts nowhere
    ("αβγ" * 5 + "д" + "abc", True),    # Greek counts nowhere: 1/4
    ("é" * 10 + "д" + "a" * 2, True),   # accented Latin counts nowhere: 1/3
    ("д" + "a" * 5 + "1234567890 ,.!?" * 10, True),
])
def test_mixed_cyrillic_and_latin(text, expected):
    assert check(text) is expected
    assert plain.has_adversarial_unicode(text) is expected


def test_mixed_script_test_stops_at_three_hundred_code_points():
    mixed = "дa" * 10
    assert check(mixed + " " * 279) is True  # 299 code points
    assert check(mixed + " " * 280) is False
    assert check(mixed + " " * 280 + "\u200b") is True


def test_keyword_argument_and_refusal_of_non_text():
    assert check(text="\u202e") is True
    with pytest.raises(TypeError):
        check(b"\xe2\x80\x8b")


def random_text(rng, length):
    """Texts around the minority share, with rare marks of the first two tests."""
    alphabet = ["a", "Z", "q", " ", "1", "д", "Ѐ", "ӿ", "\u0500", "é", "α", "\ud800",
                "\U0001f600", "\ue000", "\U000fffff", "\U00100000", "\u2066", *ZERO_WIDTH]
    cyrillic = rng.uniform(0, 12)
    marks = rng.choice([0, 0, 0.002])
    weights = [30, 5, 5, 20, 5, cyrillic, cyrillic / 4, cyrillic / 4, 3, 3, 3, 1, 1]
    weights += [marks] * (len(alphabet) - len(weights))
    return "".join(rng.choices(alphabet, weights, k=length))


@pytest.mark.slow
def test_one_pass_agrees_with_the_host_patterns():
    rng = random.Random(8102)
    lengths = [rng.choice([0, 1, 5, 20, 150, 298, 299, 300, 301, 2000]) for _ in range(3000)]
    texts = [random_text(rng, length) for length in lengths]
    texts.append("д" * 200_000 + "a" * 200_000 + "\ue000")  # long enough to release the lock
    mismatches = [text for text in texts if check(text) is not plain.has_adversarial_unicode(text)]
    assert mismatches == []
    short_answers = [check(text) for text in texts if len(text) < 300]
    assert 0.2 < sum(short_answers) / len(short_answers) < 0.8
