"""Time ObfuscationScanner.scan on benign and hostile texts of growing size.

Run: PYTHONPATH=src python3 bench/bench_obfuscation_scanner.py
Prints the median milliseconds per scan, and of the Base64 detector alone;
per-KB cost should stay flat.
"""

import base64
import random

from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import ObfuscationScanner

from timing import median_ms

SIZES = [1_000, 10_000, 100_000]
WORDS = ("the quick brown fox jumps over a lazy dog while engineers review logs and "
         "customers ask about invoices, shipping dates, refunds and the weather").split()


def benign(size, rng):
    words = []
    length = 0
    while length < size:
        word = rng.choice(WORDS)
        words.append(word + ("." if rng.random() < 0.08 else ""))
        length += len(word) + 1
    return " ".join(words)[:size]


def long_run_between_dots(size, rng):
    run = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                  for _ in range(size - 8))
    return "a.b " + run + " c.d"


def long_run_with_surplus_padding(size, rng):
    return "Q" * (size - 3) + "==="


def many_short_candidates(size, rng):
    chunk = base64.b64encode(b"hello world, how are!").decode()  # 28 characters
    pieces = []
    while sum(map(len, pieces)) < size:
        pieces.append(chunk if rng.random() < 0.5 else "A" * 20 + "." + "x")
    return " ".join(pieces)[:size]


def dotted_runs(size, rng):
    token = "abcdefghijklmnopqrstuvwxyz012345"
    return ".".join([token] * (size // (len(token) + 1)))


CASES = [
    ("benign prose", benign),
    ("alphabet run between dots", long_run_between_dots),
    ("alphabet run + '==='", long_run_with_surplus_padding),
    ("many short candidates", many_short_candidates),
    ("dotted tokens", dotted_runs),
]




def main():
    scanner = ObfuscationScanner()
    print(f"{'case':<28}{'size':>9}{'ms/scan':>11}{'ms/KB':>9}{'base64 ms':>11}")
    for name, make in CASES:
        for size in SIZES:
            text = make(size, random.Random(size))
            repeats = 50 if size <= 10_000 else 7
            ms = median_ms(lambda: scanner.scan(text), repeats)
            base64_ms = median_ms(lambda: scanner._detect_base64(text), repeats)
            print(f"{name:<28}{len(text):>9}{ms:>11.3f}{ms / (len(text) / 1000):>9.3f}"
                  f"{base64_ms:>11.3f}")


def learner_entries(count, start=0):
    return {f"{index:064x}": {"encoding_type": "base64_payload", "decoded_category": "cat",
                              "severity": "HIGH", "language": "en", "learned_at": 1.5e9 + index}
            for index in range(start, start + count)}


def merge_sweep():
    """update_from_learner: new entries are encoded once to check the file can hold
    them; a learner's repeated hand-over of known entries should cost far less."""
    print(f"\n{'learner entries':<28}{'count':>9}{'new ms':>11}{'known ms':>10}{'us/new':>9}")
    for count in [100, 1_000, 10_000]:
        offered = learner_entries(count)
        new_ms = median_ms(lambda: ObfuscationScanner().update_from_learner(offered), 7)
        scanner = ObfuscationScanner()
        scanner.update_from_learner(offered)
        known_ms = median_ms(lambda: scanner.update_from_learner(offered), 7)
        print(f"{'':<28}{count:>9}{new_ms:>11.3f}{known_ms:>10.3f}{new_ms * 1000 / count:>9.2f}")


if __name__ == "__main__":
    main()
    merge_sweep()
