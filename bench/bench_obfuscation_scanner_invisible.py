"""Time the escape, reversed-text, zero-width, tag-character and hidden-HTML detectors on
hostile texts of growing size.

Run: PYTHONPATH=src python3 bench/bench_obfuscation_scanner_invisible.py
Prints the median milliseconds per call; per-KB cost should stay flat. For the hidden-HTML
shapes the last column gives, for comparison, the same detector driven by the host's `re`
with copies of the module patterns (only at the smaller sizes: it grows quadratically).
"""

import logging
import random
import re

from velquora_tessaron_selfhost._engine.analyzers import obfuscation_scanner as mod

from timing import median_ms

SIZES = [1_000, 10_000, 100_000]
HOST_RE_LIMIT = 10_000
ZWSP = "\u200b"
HOST_COPIES = {name: re.compile(getattr(mod, name).pattern, getattr(mod, name).flags)
               for name in ("_HIDDEN_RE", "_HIDDEN_ATTR_RE", "_TAG_STRIP")}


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




def main():
    logging.disable(logging.WARNING)
    scanner = mod.ObfuscationScanner()
    print(f"{'case':<28}{'size':>9}{'ms/call':>11}{'ms/KB':>9}{'host re ms':>12}")
    for name, make, method in CASES:
        for size in SIZES:
            text = make(size, random.Random(size))
            repeats = 30 if size <= 10_000 else 5
            detector = getattr(scanner, method)
            ms = median_ms(lambda: detector(text), repeats)
            host = ""
            if method == HIDDEN_HTML and size <= HOST_RE_LIMIT:
                host_ms = median_ms(lambda: detector(text, **HOST_COPIES), 3)
                host = f"{host_ms:.1f}"
            print(f"{name:<28}{len(text):>9}{ms:>11.3f}{ms / (len(text) / 1000):>9.3f}{host:>12}")


if __name__ == "__main__":
    main()
