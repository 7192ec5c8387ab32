"""What the pattern layer costs the stand-in engine's text-layer loop.

Run: PYTHONPATH=src .venv/bin/python bench/bench_engine_pattern_layer.py

On licence texts of 1, 10 and 100 KB (real English prose), a new session per
call, median milliseconds of:
- ThreatDetector.analyze_text without the pattern layer and with it, timed
  in turn, their ratio (goal: at most 1.3x) and the loop's cost per KB with
  the layer;
- the community detector's scan alone, and the same detector's rules in plain
  Python (tests/reference/standalone_engine.py, same answers checked) with
  its ratio to the native scan.
"""

import itertools
import logging

from text_sweep import SIZES, licence_text
from timing import interleaved_ms, median_ms

from velquora_tessaron_selfhost._engine.tessaron import AdversarialLearner, ThreatDetector

import tests_on_path  # noqa: F401
from reference.standalone_engine import PlainDetector


def runs_for(size):
    return max(7, 300_000 // size)


def main():
    logging.disable(logging.WARNING)
    with_layer = ThreatDetector(AdversarialLearner())
    without_layer = ThreatDetector(AdversarialLearner())
    without_layer.pattern_layer = None
    native, plain = with_layer.pattern_layer.detector, PlainDetector()
    sessions = itertools.count()

    def analysis(detector, text):
        return lambda: detector.analyze_text(text, {"session_id": f"s{next(sessions)}"})

    print("stand-in engine text-layer loop on licence text, new session per call (median ms)")
    print(f"{'size':>8}{'without':>10}{'with':>10}{'ratio':>8}{'ms/KB':>8}"
          f"{'scan':>9}{'plain':>9}{'ratio':>8}")
    for size in SIZES:
        text = licence_text(size)
        assert native.scan(text) == plain.scan(text)
        runs = runs_for(size)
        before, after = interleaved_ms(analysis(without_layer, text), analysis(with_layer, text), runs)
        scan_ms = median_ms(lambda: native.scan(text), runs)
        plain_ms = median_ms(lambda: plain.scan(text), runs)
        print(f"{size:>8}{before:>10.3f}{after:>10.3f}{after / before:>7.2f}x{after / (size / 1000):>8.3f}"
              f"{scan_ms:>9.3f}{plain_ms:>9.3f}{plain_ms / scan_ms:>7.2f}x")
    print("goal: the loop with the pattern layer at most 1.3x the loop without it")


if __name__ == "__main__":
    main()
