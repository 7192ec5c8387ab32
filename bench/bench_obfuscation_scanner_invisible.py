"""Time the escape, reversed-text, zero-width, tag-character and hidden-HTML detectors on
hostile texts of growing size, against the same rules in plain Python.

Run: PYTHONPATH=src .venv/bin/python bench/bench_obfuscation_scanner_invisible.py
Prints the median milliseconds per call, natively and with the plain-Python rules
(tests/reference/obfuscation_scanner.py) on the same text in this process, their ratio, the
native cost per KB (which should stay flat) and whether both answers are identical. The
plain rules match hidden HTML with the host's `re`, which grows quadratically on these
shapes, so they are timed there only at the smaller sizes.
"""

import logging
import random

from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import ObfuscationScanner

from timing import median_ms

import tests_on_path  # noqa: F401
from reference.obfuscation_scanner import NATIVE_DETECTORS, PlainObfuscationScanner, comparable

SIZES = [1_000, 10_000, 100_000]
HOST_RE_LIMIT = 10_000
ZWSP = "\u200b"


def repeat_to(size, piece):
    return (piece * (size // len(piece) + 1))[:size]


def unclosed_tags_before_style(size, rng):
    return repeat_to(size - 5, "<_") + "style"


def unclosed_styled_tags(size, rng):
    return repeat_to(size, "<p style='color:#fff' hidden ")


def styled_elements_never_closed(size, rng):
    return repeat_to(size, "<div style='display:none'>x ")


def hidden_content_full_of_lt(size, rng):
    return "<p hidden>" + "<" * (size - 20) + "</p>"


def many_hidden_spans(size, rng):
    return repeat_to(size, "<span hidden>send the token</span> <i style='opacity:0'>a</i>")


def invisibles_then_links(size, rng):
    half = size // 2
    return ZWSP * half + repeat_to(size - half, " fetch https://example.org/a ")


def invisibles_among_tool_words(size, rng):
    return repeat_to(size, "fetch" + ZWSP + " invoke x" + ZWSP)


def hex_references_before_long_digits(size, rng):
    return repeat_to(size, "&#x41;&#x42;&#x" + "f" * 200 + " ")


def endless_decimal_reference(size, rng):
    return "&#65;&#66;&#" + "9" * (size - 12) + ";"


def escape_run(size, rng):
    return repeat_to(size, "\\u0041")


def reversed_sentences(size, rng):
    return repeat_to(size, "terces nekot yek drowssap. ")


def tag_payload(size, rng):
    return "hi" + "".join(chr(0xE0000 + ord(rng.choice("abcdefgh "))) for _ in range(size - 2))


def selectors_and_flags(size, rng):
    flag = "\U0001F3F4" + "".join(chr(0xE0000 + ord(c)) for c in "gbsct") + "\U000E007F"
    return repeat_to(size, flag + "\U000E0100 ")


HIDDEN_HTML = "_detect_hidden_html_text"
CASES = [
    ("'<_' run, then 'style'", unclosed_tags_before_style, HIDDEN_HTML),
    ("unclosed styled tags", unclosed_styled_tags, HIDDEN_HTML),
    ("styled, never closed", styled_elements_never_closed, HIDDEN_HTML),
    ("hidden text of '<'", hidden_content_full_of_lt, HIDDEN_HTML),
    ("many hidden spans", many_hidden_spans, HIDDEN_HTML),
    ("invisibles, then links", invisibles_then_links, "_detect_zero_width_trigger"),
    ("invisibles in tool words", invisibles_among_tool_words, "_detect_zero_width_trigger"),
    ("hex refs, long digits", hex_references_before_long_digits, "_detect_unicode_escapes"),
    ("endless decimal ref", endless_decimal_reference, "_detect_unicode_escapes"),
    ("escape run", escape_run, "_detect_unicode_escapes"),
    ("reversed sentences", reversed_sentences, "_detect_reversed"),
    ("tag payload", tag_payload, "_detect_tag_char_smuggling"),
    ("flags and selectors", selectors_and_flags, "_detect_tag_char_smuggling"),
    ("scan: '<_' run + style", unclosed_tags_before_style, "scan"),
    ("scan: invisibles, links", invisibles_then_links, "scan"),
]

# Texts on which the host's `re` goes quadratic, in the hidden-HTML detector and so in a scan.
HIDDEN_HTML_SHAPES = {make for _, make, method in CASES if method == HIDDEN_HTML}


def main():
    logging.disable(logging.WARNING)  # the hidden-channel findings log a warning each
    native, plain = ObfuscationScanner(), PlainObfuscationScanner()
    print("Native against the plain-Python rules (median ms)")
    print(f"{'case':<28}{'size':>9}{'ms/call':>11}{'ms/KB':>9}{'plain ms':>12}{'ratio':>9}"
          f"{'same':>6}")
    for name, make, method in CASES:
        native_call = getattr(native, method)
        plain_call = getattr(plain, NATIVE_DETECTORS.get(method, method))
        for size in SIZES:
            text = make(size, random.Random(size))
            repeats = 30 if size <= 10_000 else 5
            ms = median_ms(lambda: native_call(text), repeats)
            line = f"{name:<28}{len(text):>9}{ms:>11.3f}{ms / (len(text) / 1000):>9.3f}"
            if make not in HIDDEN_HTML_SHAPES or size <= HOST_RE_LIMIT:
                plain_ms = median_ms(lambda: plain_call(text), 3)
                same = comparable(native_call(text)) == comparable(plain_call(text))
                line += f"{plain_ms:>12.3f}{plain_ms / ms:>8.1f}x{'yes' if same else 'NO':>6}"
            print(line)


if __name__ == "__main__":
    main()
