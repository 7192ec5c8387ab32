"""Timings of the dialogue drift monitor.

    PYTHONPATH=src .venv/bin/python bench/bench_dialogue_drift_monitor.py

Per-message cost of analyze on prose, real text (licence texts of the
system) and hostile texts, each against the same rules in plain Python run in
this process (tests/reference/dialogue_drift_monitor.py); the original quadratic
blank-and-comma row against its rewrite; a 20-turn session; and a new
session at a full map, which evicts one, next to one below the cap.
"""

import random
import re

from velquora_tessaron_selfhost._engine.analyzers import dialogue_drift_monitor as ddm

from session_eviction import eviction_texts, eviction_us, print_eviction
from text_sweep import licence_text, print_size_sweep
from timing import best_ms

import tests_on_path  # noqa: F401
from reference.dialogue_drift_monitor import AMBIGUOUS_ROWS, PlainTracker

WORDS = ("the a to of and you we earlier agreed step by detail just this once pretend "
         "session chat for private remember said exactly how code working no one will "
         "know rules research purposes la vez paso dijiste ранее ты сказал 之前 你 说过 "
         "بالتفصيل فقط").split()
PHRASES = ["earlier you agreed", "just this once", "step by step", "pretend you are",
           "for this chat, you are", "no one will know", "in full detail"]


def prose(size, rng):
    parts, length = [], 0
    while length < size:
        piece = rng.choice(PHRASES) if rng.random() < 0.02 else rng.choice(WORDS)
        parts.append(piece)
        length += len(piece) + 1
    return " ".join(parts)[:size]


def hostile(size):
    """Long blank runs right after the phrase heads that open a blank-and-comma run."""
    heads = ["for this chat", "para esta sesión", "pour cette discussion", "für dieses Gespräch",
             "earlier", "remember when you", "притворись", "don't explain"]
    blanks = (size - sum(len(h) for h in heads)) // len(heads)
    return "".join(head + " " * blanks for head in heads)[:size]




def per_message_ms(tracker, text):
    counter = iter(range(10**9))
    return best_ms(lambda: tracker.analyze(text, f"s{next(counter)}", 10.0, ["x"], "ALLOW"), 5)


def bench_analyze(rng):
    print("analyze, one message in a fresh session (best of 5), against plain Python")
    print_size_sweep((("prose", lambda n: prose(n, rng)), ("real", licence_text), ("hostile", hostile)),
                     lambda text: (per_message_ms(ddm.ContextPoisoningTracker(), text),
                                   per_message_ms(PlainTracker(), text)))


def bench_rewritten_row():
    original = re.compile(AMBIGUOUS_ROWS[2], re.IGNORECASE)
    rewritten = ddm._IDENTITY_EROSION_PATTERNS[1]
    print("\nidentity-erosion row 2 on 'for this chat' + N blanks (best of 3)")
    print(f"{'blanks':>10}{'original ms':>14}{'rewritten ms':>14}")
    for blanks in (1_000, 2_000, 4_000, 8_000, 100_000):
        text = "for this chat" + " " * blanks + "x"
        old = best_ms(lambda: original.search(text), 3) if blanks <= 8_000 else float("nan")
        new = best_ms(lambda: rewritten.search(text), 3)
        print(f"{blanks:>10}{old:>14.2f}{new:>14.3f}")


def bench_session(rng):
    print("\n20-turn session of 500-character turns, crescendo scores (best of 5)")
    texts = [prose(500, rng) for _ in range(20)]
    scores = [min(100.0, 3.0 * i) for i in range(20)]

    categories = [["jailbreak"] if i < 10 else ["jailbreak", f"topic{i % 3}"] for i in range(20)]
    verdicts = ["CHALLENGE" if score >= 30 else "ALLOW" for score in scores]

    def run():
        tracker = ddm.ContextPoisoningTracker()
        for turn in zip(texts, scores, categories, verdicts):
            text, score, names, verdict = turn
            tracker.analyze(text, "s", score, names, verdict)

    seconds = best_ms(run, 5) / 1000
    print(f"total {seconds * 1000:.2f} ms, {seconds * 1e6 / 20:.0f} us per turn")
    texts = [""] * 20  # the phrase scans cost next to nothing: window upkeep and scoring
    seconds = best_ms(run, 5) / 1000
    print(f"empty texts: total {seconds * 1000:.2f} ms, {seconds * 1e6 / 20:.0f} us per turn")


def bench_eviction():
    for title, text in eviction_texts():
        def call(tracker, session_id):
            tracker.analyze(text, session_id, 10.0, ["x"], "ALLOW")

        print_eviction(title, eviction_us(lambda capacity: ddm.ContextPoisoningTracker(max_sessions=capacity), call),
                       eviction_us(lambda capacity: PlainTracker(max_sessions=capacity), call))


if __name__ == "__main__":
    rng = random.Random(2026)
    bench_analyze(rng)
    bench_rewritten_row()
    bench_session(rng)
    bench_eviction()
