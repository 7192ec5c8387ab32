"""Wall-clock timing shared by the benchmarks."""

import statistics
import time


def elapsed_ms(action):
    """Wall-clock milliseconds of one call of `action()`."""
    started = time.perf_counter()
    action()
    return (time.perf_counter() - started) * 1000.0


def median_ms(action, runs):
    """Median wall-clock milliseconds of `runs` calls of `action()`."""
    return statistics.median(elapsed_ms(action) for _ in range(runs))


def interleaved_ms(first, second, runs, pick=statistics.median):
    """Milliseconds of `first()` and of `second()` that `pick` (median or min)
    takes of their `runs` runs, timed in turn run after run, so that a change
    in the machine's load in the meantime weighs on both alike: the ratio of
    the two stays fair on a shared machine."""
    times = [], []
    for _ in range(runs):
        times[0].append(elapsed_ms(first))
        times[1].append(elapsed_ms(second))
    return pick(times[0]), pick(times[1])


def best_ms(action, runs):
    """Fastest wall-clock milliseconds of `runs` calls of `action()`."""
    return min(elapsed_ms(action) for _ in range(runs))


def per_call_ms(action, calls, runs=1, measure=best_ms):
    """Milliseconds per call of `action(index)`: a run calls it for every
    index in range(calls), and `measure` (best_ms or median_ms) picks one of
    `runs` runs."""
    def run():
        for index in range(calls):
            action(index)
    return measure(run, runs) / calls


def mean_ms_within(action, budget_s=0.3):
    """Mean milliseconds per call of `action()`, called again and again until
    `budget_s` seconds have passed: cheap calls are timed many times over,
    costly ones at least once."""
    calls = 0
    started = time.perf_counter()
    while True:
        action()
        calls += 1
        elapsed = time.perf_counter() - started
        if elapsed >= budget_s:
            return elapsed / calls * 1000.0
