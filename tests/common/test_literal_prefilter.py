"""The shared literal prefilter never skips a row that the host would match,
and a table counted from the starts it names counts what the host's findall
finds."""

import random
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
    (r"(?-i:[pP])ass", re.I, True),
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


# Patterns whose matches begin with known literals, counted from the starts
# the prefilter names: look-behind and \b before the start, alternatives
# that read on or stop, special case folds, white space, and the lexicon's
# shapes (a verb, a gap of words, then a word from a list).
LEADING = [
    (r"\bsend\s+(?:\S+\s+){0,3}(?=[kp])(?:keys?|passwords?)\b", re.I), (r"(?<=x)ab|(?=q)qr", re.I),
    (r"\b(?:you|AI\s+\w+)\s+never\b", re.I), (r"\b(?:the\s+)?step\b", re.I), (r"(?:ab)+c", re.I),
    (r"(?-i:[pP])ass\w*", re.I), (r"\b\.env\b", re.I), (r"\bstra\u00dfe|strasse", re.I), (r"\bkelvin", re.I),
    (r"\b\u0130stanbul", re.I), (r"\bσοφος", re.I), (r"a\s+b", 0), (r"\bx\b", re.A | re.I), (r"\bab", 0),
    (r"\U0001d400\w", re.I), (r"\ud800x", 0), (r"(?:a|ab)(?:c|bcd)", 0), (r"(?<!\w)go\b", re.I),
    # \b before one alternative only, or \B before another
    (r"\bfoo|bar", 0), (r"\ba|\Bb", 0), (r"\b(?:foo)|xbar", 0), (r"(?:\bab)*c", 0), (r"(?a:\bab)", 0),
]


def long_texts(texts, rng):
    """Texts past the length from which the literal search reads with two
    cursors, some with a short text across the middle."""
    joined = []
    for _ in range(12):
        body = " ".join(rng.sample(texts, min(len(texts), 80)))
        while len(body) < 4096:
            body += " " + body
        middle = len(body) // 2 + rng.randint(-8, 8)
        joined.append(body[:middle] + rng.choice(texts) + body[middle:])
    return joined


def test_counts_from_starts_agree_with_findall():
    rng = random.Random(11)
    patterns = [re.compile(source, flags) for source, flags in LEADING + TRICKY]
    texts = phrase_corpora.corpus(patterns, seed=5)
    texts += ["a  \t b", "ab\u00e9ab _ab Xab", "\u212aELVIN", "ıstanbul \u0130STANBUL", "ΣΟΦΟΣ", "x.env .env",
              "aab abcd abc", "go\u00e9go go", "q qr xab", "xbar yxbar foo", "ab", "\u00e9abc c abc"]
    texts += long_texts(texts, rng)
    matched = 0
    for text in texts:
        expected = [len(pattern.findall(text)) for pattern in patterns]
        assert probe.prefiltered_counts(patterns, text) == expected, text[:80]
        matched += sum(expected)
    assert matched > 500


def test_counts_from_starts_agree_with_findall_on_generated_alternations():
    # Word boundaries, their negation and literals, in alternatives, groups
    # and repeats, over texts of the same few letters, word and not.
    rng = random.Random(23)

    def piece(depth):
        roll = rng.random()
        if depth < 2 and roll < 0.25:
            group = rng.choice(["(?:{})", "({})", "(?:{})+", "(?:{})*", "(?i:{})", "(?a:{})"])
            return group.format(alternation(depth + 1))
        if roll < 0.55:
            return rng.choice([r"\b", r"\B"])
        return rng.choice(["a", "b", "ab", "é", "-", "a-"])

    def alternation(depth):
        return "|".join("".join(piece(depth) for _ in range(rng.randint(1, 3)))
                        for _ in range(rng.randint(1, 3)))

    texts = ["".join(rng.choice("ab-é _") for _ in range(rng.randint(0, 12))) for _ in range(30)]
    for _ in range(400):
        try:
            pattern = re.compile(alternation(0), rng.choice([0, re.I]))
        except re.error:
            continue
        for text in texts:
            assert probe.prefiltered_counts([pattern], text) == [len(pattern.findall(text))], (pattern, text)


def test_starts_are_named_only_where_a_match_may_begin():
    rows = [re.compile(r"\bab", re.I), re.compile(r"ab", re.I), re.compile(r"\d+"), re.compile("/ab")]
    text = "ab xab _ab \u00e9ab -ab /ab"
    assert probe.prefilter_starts(rows, text) == [[0, 16, 20], [0, 4, 8, 12, 16, 20], None, None]
    assert probe.prefilter_starts(rows, "xyz") == [[], [], None, []]
    # the host searches for "/" as fast: it gets the row unless its starts are few
    assert probe.prefilter_starts(rows, text + "." * 40) == [[0, 16, 20], [0, 4, 8, 12, 16, 20], None, [19]]
    # "/kx" and "/Kx" both begin at each start: one start per 40 characters is not dense
    sparse = ("/kx" + "." * 37) * 4
    assert probe.prefilter_starts([re.compile("/(?-i:[kK])x", re.I)], sparse) == [[0, 40, 80, 120]]


def _symbols(text):
    """(symbol, start) of each symbol as the search reads it: a case class,
    or one symbol for a run of white space."""
    read = []
    for at, char in enumerate(text):
        if char.isspace():
            if at == 0 or not text[at - 1].isspace():
                read.append((" ", at))
        else:
            read.append((probe.host_case_class(ord(char)), at))
    return read


def _plain_starts(literal, text):
    wanted = [symbol for symbol, _ in _symbols(literal)]
    read = _symbols(text)
    return [read[at][1] for at in range(len(read) - len(wanted) + 1)
            if [symbol for symbol, _ in read[at:at + len(wanted)]] == wanted]


def test_literal_starts_agree_with_a_plain_reading():
    rng = random.Random(3)
    alphabet = "abkKsS\u017f\u212a\u0130\u0131i \t\n\u00a0\u3000\U0001d400\ud800"
    for _ in range(120):
        literals = list({"".join(rng.choice("abks i") for _ in range(rng.randint(1, 4))).strip() or "a"
                         for _ in range(5)})
        text = "".join(rng.choice(alphabet) for _ in range(rng.choice([1, 50, 4095, 4096, 6001])))
        found = [sorted(at) for at in probe.literal_starts(literals, text)]
        assert found == [_plain_starts(literal, text) for literal in literals], literals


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
