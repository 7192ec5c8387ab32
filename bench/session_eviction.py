"""The cost of a call that evicts a session next to one below the cap, for the
benchmarks of the session analyzers.

Two stores of one analyzer first receive the same FULL sessions: one has
exactly that capacity, so each further new session evicts one, the other has
room for every timed call. The timed calls then bring new sessions to both,
runs taking turns, so both see the same heap and the same collector."""

import itertools

from text_sweep import licence_text
from timing import interleaved_ms

FULL = 2000
CALLS = 400
RUNS = 7


def eviction_texts():
    """(title, text) of the texts the timed calls analyze: 1 KB of real text,
    then a short one."""
    return (("analyze, 1 KB of real text", licence_text(1000)), ("analyze, a short text", "hello there"))


def eviction_us(make, call):
    """(below the cap, evicting): best microseconds per call(store, new session id)
    over RUNS runs of CALLS calls; make(capacity) gives a new store."""
    full, roomy = make(FULL), make(FULL + CALLS * (RUNS + 1))
    for index in range(FULL):
        call(full, f"old{index}")
        call(roomy, f"old{index}")
    ids = itertools.count()

    def run(store):
        def calls():
            for _ in range(CALLS):
                call(store, f"new{next(ids)}")
        return calls

    below, evicting = interleaved_ms(run(roomy), run(full), RUNS, pick=min)
    return below * 1000.0 / CALLS, evicting * 1000.0 / CALLS


def print_eviction(title, native, plain):
    """Prints the (below, evicting) pairs of the native module and of the same
    rules in plain Python."""
    print(f"\n{title}: a new session at a full map of {FULL} sessions (µs per call)")
    print(f"{'':>8}{'below cap':>11}{'evicting':>10}{'evicting/below':>16}")
    for label, (below, evicting) in (("native", native), ("plain", plain)):
        print(f"{label:>8}{below:>11.1f}{evicting:>10.1f}{evicting / below:>15.2f}x")
    print(f"{'plain/native':>8}{plain[0] / native[0]:>7.1f}x{plain[1] / native[1]:>9.1f}x")
