"""The generated Unicode tables answer as the interpreter does, for every code point."""

import sys
import unicodedata

import pytest

from velquora_tessaron_selfhost._engine import _vq_common_probe as probe

CODE_SPACE = range(sys.maxunicode + 1)
EVERY_CHARACTER = "".join(map(chr, CODE_SPACE))


def test_the_tables_come_from_this_interpreter():
    assert probe.unicode_version() == unicodedata.unidata_version


def test_properties_and_mappings_with_a_c_api_agree_with_it():
    # space, alpha, alnum, decimal, digit, lower, upper and both simple mappings
    assert probe.unicode_table_mismatches() == []


@pytest.mark.parametrize("name, host", [
    ("mark", lambda ch: unicodedata.category(ch).startswith("M")),
    ("cased", lambda ch: ch.islower() or ch.isupper() or ch.istitle()),
    ("word", lambda ch: ch.isalnum() or ch == "_"),
])
def test_properties_without_a_c_api_agree_with_the_host(name, host):
    assert probe.code_points_where(name) == [c for c in CODE_SPACE if host(chr(c))]


def _first_difference(ours, theirs):
    return next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs)))


@pytest.mark.parametrize("text", [
    pytest.param(EVERY_CHARACTER, id="every code point"),
    # Whether a capital sigma ends a word depends on what is cased and what
    # is case-ignorable on either side of it, for every character there.
    pytest.param("".join("A" + ch + "\u03a31" for ch in EVERY_CHARACTER), id="sigma after a letter"),
    pytest.param("".join("1" + ch + "\u03a31" for ch in EVERY_CHARACTER), id="sigma after a digit"),
    pytest.param("".join("A\u03a3" + ch + "a1" for ch in EVERY_CHARACTER), id="sigma before a letter"),
    pytest.param("\u03a3 A\u03a3 A\u03a3\u03a3 \u0130\u03a3'\u03a3", id="short cases"),
])
def test_lower_is_the_hosts_str_lower(text):
    ours, theirs = probe.lower(text), text.lower()
    assert ours == theirs, _first_difference(ours, theirs)


@pytest.mark.parametrize("text", ["", " ", " \t\n\u3000", "\x85\u2029", "\ud800", " x ", "\u00a0\U0001f600", "x"])
def test_blank_is_what_strip_leaves_empty(text):
    assert probe.is_blank(text) is (not text.strip())
