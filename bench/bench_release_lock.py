"""What releasing the interpreter lock costs, and from which work size on it
costs under 1% (common/unlocked.h's kUnlockedFrom).

    scripts/dev-build _vq_common_probe   (the test-only helper module)
    PYTHONPATH=src .venv/bin/python bench/bench_release_lock.py

Measured in C++ by the probe module, so no host call is timed:
- one release and retake of the lock, with no other thread, and with a
  thread of plain Python that wants the lock all the time;
- the cheapest linear pass, taken as the measuring stick: the blank check
  over white space (every code point read, 1-byte storage), per code
  point, with the lock held and released around each pass, at sizes
  around the threshold.
Prints the overhead of releasing at each size, the size where the measured
release cost falls under 1% of the pass, and the pass beside the same check
in plain Python (`not text.strip()`), as the ratio plain/native.
"""

import threading
import time

from velquora_tessaron_selfhost._engine import _vq_common_probe as probe

from timing import best_ms, elapsed_ms

SIZES = [1 << bits for bits in range(10, 18)]
RELEASES = 1_000_000


def release_ns():
    return min(probe.lock_release_ns(RELEASES) for _ in range(5))


def release_ns_while_another_thread_spins():
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            pass

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.05)
    try:
        releases = 200
        text = " " * 8192
        return elapsed_ms(lambda: probe.blank_check_ns(text, releases, True)) / releases * 1e6
    finally:
        stop.set()
        spinner.join()


def pass_ns(text, release):
    repeats = max(20, 4_000_000 // len(text))
    return min(probe.blank_check_ns(text, repeats, release) for _ in range(7))


def plain_ns(text):
    calls = max(20, 2_000_000 // len(text))

    def run():
        for _ in range(calls):
            not text.strip()

    return best_ms(run, 5) / calls * 1e6


def main():
    cost = release_ns()
    print(f"release and retake, no other thread:          {cost:8.1f} ns")
    print(f"release and retake, a thread wanting the lock: {release_ns_while_another_thread_spins() / 1000:8.1f} us"
          " (the other thread's turn)")
    print()
    print(f"{'code points':>11} {'held ns/cp':>10} {'released':>9} {'cost/pass':>9} {'plain/native':>12}")
    per_code_point = None
    for size in SIZES:
        text = " " * size
        held = pass_ns(text, False)
        released = pass_ns(text, True)
        per_code_point = held / size if per_code_point is None else min(per_code_point, held / size)
        print(f"{size:>11} {held / size:>10.3f} {released / held - 1:>+9.2%} {cost / held:>9.2%}"
              f" {plain_ns(text) / held:>12.1f}")
    under_one_percent = next(size for size in SIZES if cost / (size * per_code_point) < 0.01)
    print()
    print(f"a release costs under 1% of the pass from {under_one_percent} code points on;"
          f" kUnlockedFrom = {probe.UNLOCKED_FROM}")


if __name__ == "__main__":
    main()
