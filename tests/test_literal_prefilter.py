"""The shared literal prefilter never skips a row that the host would match."""

import re
import sys

import _sre
import pytest

from velquora_tessaron_selfhost._engine import _vq_common_probe as probe

import phrase_corpora
from host_re_internals import extra_cases


def test_case_classes_hold_every_pair_the_host_ignore_case_matches():
    # The host compares simple lower-case forms, plus the lower-case letters
    # that share one upper-case form: both must fall in one class.
    for code in range(sys.maxunicode + 1):
        lower = _sre.unicode_tolower(code)
        if lower != code:
            assert probe.host_case_class(code) == probe.host_case_class(lower), hex(code)
    for lower, others in extra_cases.items():
        assert {probe.host_case_class(c) for c in (lower, *others)} == {probe.host_case_class(lower)}


@pytest.mark.parametrize("pattern, flags, filtered", [
    (r"\bstep[- ]?by[- ]?step\b", re.I, True),
    (r"just\s+between\s+(?:us|you\s+and\s+me)", re.I, True),
    (r"(?:alpha|beta)\d+", 0, True),
    (r"a{2,3}b", 0, True),
    (r"\d+", 0, False),
    (r".{0,60}", re.S, False),
    (r"(?:x|\w+)", 0, False),
    (r"(?i)step", 0, False),
    (r"step  # comment", re.X, False),
    (r"(a)\1", 0, False),
    (r"(a)?\1", 0, False),
    (r"(?P<w>ab)(?P=w)", 0, False),
    (r"x{}", 0, True),
    (r"", 0, False),
    (r"(?:)", 0, False),
    (r"a?", 0, False),
    (r"\N{EM DASH}", 0, False),
])
def test_rows_are_filtered_only_where_literals_are_derived(pattern, flags, filtered):
    assert probe.prefilter_filters([re.compile(pattern, flags)]) == [filtered]


TRICKY = [
    (r"\bstep[- ]?by[- ]?step\b", re.I), (r"strasse", re.I), (r"kelvin", re.I), (r"istanbul", re.I),
    (r"ΣΟΦΟΣ", re.I), (r"σοφος", re.I), (r"µ-law", re.I), (r"ß", re.I), (r"\u1e9e", re.I),
    (r"a\s\sb", 0), (r"a[ \t]+b", 0), (r"a\s*,\s*b", 0), (r"don['\"]?t\s+explain", re.I),
    (r"x{}y", 0), (r"\x41\u0042", re.I), (r"[İı]z", re.I), (r"(?:ab){2}c", 0), (r"a.{0,3}b", re.S),
    (r"\bDAN\s+(?:modo|mode|режим|模式)\b", re.I | re.S), (r"(?<=x)yz|(?=q)qr", 0),
    (r"[\ud800-\ud801]x", 0), (r"\U0001d400", re.I), (r"\U00010400", re.I), (r"[a-c]{1,2}d", re.I),
]


def test_prefilter_agrees_with_the_host_on_generated_text():
    patterns = [re.compile(source, flags) for source, flags in TRICKY]
    texts = phrase_corpora.corpus(patterns, seed=7)
    texts += ["STRAſſE", "\u212aELVIN", "\u0130STANBUL", "ıstanbul", "σοφοσ", "ΣΟΦΟς", "μ-LAW", "ẞ", "ß",
              "a \t b", "a\u3000\u00a0b", "a   ,b", "x{}y", "ab", "\ud800x", "\U0001d400", "\U00010428"]
    matched = 0
    for text in texts:
        rows = probe.prefilter_rows(patterns, text)
        for pattern, may_match in zip(patterns, rows):
            if pattern.search(text):
                matched += 1
                assert may_match, (pattern.pattern, text)
    assert matched > 200  # the corpus reaches the matching side of every row often


def test_literals_are_found_under_the_chosen_comparison():
    literals = ["step", "ſtrasse", "Σ", "ab", ""]
    assert probe.literals_occurring(literals, "STRASSE and ς", True) == [False, True, True, False, True]
    assert probe.literals_occurring(literals, "STRASSE and ς", False) == [False, False, False, False, True]
    assert probe.literals_occurring(["ab", "b", "abc"], "xabcx", False) == [True, True, True]
    with pytest.raises(TypeError):
        probe.literals_occurring(["ab"], b"ab", False)


def test_long_text_is_scanned_whole():
    pattern = re.compile(r"needle\s+found", re.I)
    text = "hay " * 50_000 + "NEEDLE \t FOUND"
    assert probe.prefilter_rows([pattern], text) == [True]
    assert probe.prefilter_rows([pattern], text[:-1]) == [False]
