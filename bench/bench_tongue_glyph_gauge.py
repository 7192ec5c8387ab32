"""Timings of the language gauge against a plain-Python gauge of the same rules
(tests/reference/tongue_glyph_gauge.py).

    PYTHONPATH=src .venv/bin/python bench/bench_tongue_glyph_gauge.py

1. `detect` on one 1 KB text answered from the cache (goal: at least twice
   as fast as plain Python, whose key is hashlib's SHA-256).
2. `detect` on distinct 1 KB texts, each a cache miss: with langdetect itself
   (which dominates) and with a stand-in detector that answers at once, so
   that the gauge's own work shows.
3. `_has_adversarial_unicode` over clean texts of 1 KB and 100 KB (every
   character examined) and over a 299-character mixed-script text.

Each figure is the median of several rounds in microseconds per call; the
ratio is plain-Python time over native time (above 1: native is faster).
"""

import random

from timing import median_ms, per_call_ms
from velquora_tessaron_selfhost._engine.analyzers import tongue_glyph_gauge as tgg

import tests_on_path  # noqa: F401
from reference.tongue_glyph_gauge import PlainGauge, has_adversarial_unicode

SEED = 2112
CACHED_GOAL_RATIO = 2.0
WORDS = ("le temps était agréable ce matin alors nous avons marché long de la rivière en "
         "parlant des livres que avions lus pendant les longues soirées hiver").split()

class InstantCandidate:
    lang, prob = "fr", 0.9999957


def instant_detect_langs(text):
    return [InstantCandidate()]


def french_text(rng, size):
    words = []
    while sum(len(word) + 1 for word in words) < size:
        words.append(rng.choice(WORDS))
    return " ".join(words)[:size]


def per_call_us(action, calls):
    """Median of 5 runs of `calls` calls of `action()`."""
    return per_call_ms(lambda _: action(), calls, 5, median_ms) * 1000.0


def per_text_us(detect_of, texts, rounds=3):
    """Each round detects every text once with a fresh gauge: all misses."""
    def one_round():
        detect = detect_of()
        for text in texts:
            detect(text)
    return median_ms(one_round, rounds) * 1000.0 / len(texts)


def row(label, native, plain):
    print(f"{label:<44} {native:>10.2f} {plain:>10.2f} {plain / native:>7.2f}x")


def bench_detect(rng):
    print(f"{'detect (µs per call)':<44} {'native':>10} {'plain':>10} {'ratio':>8}")
    text = french_text(rng, 1024)
    native, plain = tgg.TongueGlyphGauge(), PlainGauge(tgg.detect_langs)
    native.detect(text), plain.detect(text)
    native_us = per_call_us(lambda: native.detect(text), 20000)
    plain_us = per_call_us(lambda: plain.detect(text), 20000)
    row("1 KB text, cached", native_us, plain_us)
    verdict = "met" if plain_us / native_us >= CACHED_GOAL_RATIO else "not met"
    print(f"{'':<8}goal >= {CACHED_GOAL_RATIO:.0f}x plain Python for a cached 1 KB text: {verdict}")

    texts = [french_text(rng, 1024) for _ in range(40)]
    row("1 KB texts, uncached, langdetect",
        per_text_us(lambda: tgg.TongueGlyphGauge(cache_size=4096).detect, texts),
        per_text_us(lambda: PlainGauge(tgg.detect_langs, cache_size=4096).detect, texts))

    texts = [french_text(rng, 1024) for _ in range(4000)]
    saved = tgg.detect_langs
    tgg.detect_langs = instant_detect_langs
    try:
        row("1 KB texts, uncached, instant detector",
            per_text_us(lambda: tgg.TongueGlyphGauge(cache_size=8192).detect, texts),
            per_text_us(lambda: PlainGauge(instant_detect_langs, 8192).detect, texts))
    finally:
        tgg.detect_langs = saved


def bench_adversarial(rng):
    print(f"\n{'_has_adversarial_unicode (µs per call)':<44} {'native':>10} {'plain':>10} {'ratio':>8}")
    mixed = "".join(rng.choice("abcdefghдежзий ") for _ in range(299))
    cases = [("1 KB clean text", french_text(rng, 1024), 5000),
             ("100 KB clean text", french_text(rng, 100_000), 50),
             ("299 code points, mixed scripts", mixed, 20000)]
    for label, text, calls in cases:
        assert tgg._has_adversarial_unicode(text) == has_adversarial_unicode(text)
        row(label, per_call_us(lambda: tgg._has_adversarial_unicode(text), calls),
            per_call_us(lambda: has_adversarial_unicode(text), calls))


def main():
    rng = random.Random(SEED)
    bench_detect(rng)
    bench_adversarial(rng)


if __name__ == "__main__":
    main()
