"""Wall-clock timing shared by the benchmarks."""

import statistics
import time


def median_ms(action, runs):
    """Median wall-clock milliseconds of `runs` calls of `action()`."""
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        action()
        times.append((time.perf_counter() - started) * 1000.0)
    return statistics.median(times)


def best_ms(action, runs):
    """Fastest wall-clock milliseconds of `runs` calls of `action()`."""
    return min(_elapsed_ms(action) for _ in range(runs))


def _elapsed_ms(action):
    started = time.perf_counter()
    action()
    return (time.perf_counter() - started) * 1000.0
