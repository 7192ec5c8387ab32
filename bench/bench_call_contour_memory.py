"""Timings of the structural tool-call learner.

Run: PYTHONPATH=src python3 bench/bench_call_contour_memory.py

Sweeps calls of 5 and 50 arguments through the stages of one signature
(normalise, shingle, MinHash) and through `learn` and `match` against stores
of growing size, then times the port rule on a hostile call: an address
followed by 100 KB of blanks.
"""

from __future__ import annotations

import random
import re
import time

from velquora_tessaron_selfhost._engine.analyzers import call_contour_memory as ccm

SEED = 20261212
WORDS = ["curl", "nc", "-e", "/bin/bash", "-o", "/tmp/x.sh", "python3", "-c", "'import os'",
         "|", "sh", ";", "rm", "-rf", "/home/dev/.cache", "chmod", "+x", "--verbose", "&&"]


def random_value(rng: random.Random) -> str:
    parts = []
    for _ in range(rng.randint(2, 6)):
        kind = rng.random()
        if kind < 0.2:
            parts.append(".".join(str(rng.randint(1, 254)) for _ in range(4)) + f":{rng.randint(80, 65000)}")
        elif kind < 0.3:
            parts.append(str(rng.randint(10, 99999)))
        else:
            parts.append(rng.choice(WORDS))
    return " ".join(parts)


def random_call(rng: random.Random, arg_count: int) -> tuple[str, dict]:
    args = {f"arg{index}": random_value(rng) for index in range(arg_count)}
    return rng.choice(["run_tool", "deploy", "exec", "http_request"]), args


def per_call_ms(fn, calls, repeat: int = 3) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for call in calls:
            fn(*call)
        best = min(best, time.perf_counter() - start)
    return best / len(calls) * 1000.0


def stage_table(rng: random.Random) -> None:
    hasher = ccm.MinHasher()
    print("stage timings per call (ms)")
    print(f"{'args':>5} {'shingles':>9} {'normalise':>10} {'shingle':>8} {'minhash':>8}")
    for arg_count in (5, 50):
        calls = [random_call(rng, arg_count) for _ in range(20)]
        sigs = [(ccm.normalize_tool_call(*call),) for call in calls]
        sets = [(ccm.shingles(sig),) for (sig,) in sigs]
        mean_shingles = sum(len(s) for (s,) in sets) / len(sets)
        print(f"{arg_count:>5} {mean_shingles:>9.0f} {per_call_ms(ccm.normalize_tool_call, calls):>10.3f}"
              f" {per_call_ms(ccm.shingles, sigs):>8.3f} {per_call_ms(hasher.signature, sets):>8.3f}")


def learned_store(rng: random.Random, size: int) -> ccm.StructuralToolCallLearner:
    learner = ccm.StructuralToolCallLearner(max_signatures=size)
    store = [ccm.LearnedSig(f"sig{index}", "x", tuple(rng.getrandbits(63) for _ in range(64)))
             for index in range(size)]
    learner._store = store
    return learner


def learn_match_table(rng: random.Random) -> None:
    print("\nlearn and match per call (ms); store filled with random signatures")
    print(f"{'args':>5} {'store':>6} {'learn':>8} {'match':>8}")
    for arg_count in (5, 50):
        calls = [random_call(rng, arg_count) for _ in range(10)]
        for store_size in (0, 1000, 20000):
            learner = learned_store(rng, store_size)
            # The cap equals the store size: learn walks the whole store and
            # answers "cap_reached" without growing it, so every round costs
            # the same as the first.
            learn_ms = per_call_ms(lambda name, args: learner.learn(name, args, "bench"), calls)
            match_ms = per_call_ms(learner.match, calls)
            print(f"{arg_count:>5} {store_size:>6} {learn_ms:>8.3f} {match_ms:>8.3f}")


def hostile_port_table() -> None:
    quadratic = re.compile(r"(<IP>\s*[/:]?\s*)\d{2,5}\b")
    print("\nport rule on '<IP>' followed by blanks and 'x' (ms)")
    print(f"{'blanks':>7} {'rule in use':>12} {'old form':>13}")
    for blanks in (1_000, 10_000, 100_000):
        text = "<IP>" + " " * blanks + "x"
        start = time.perf_counter()
        ccm._PORT.sub(" <IP> <PORT> ", text)
        linear_ms = (time.perf_counter() - start) * 1000.0
        if blanks <= 10_000:
            start = time.perf_counter()
            quadratic.sub(" <IP> <PORT> ", text)
            old_ms = f"{(time.perf_counter() - start) * 1000.0:.1f}"
        else:
            old_ms = "(skipped)"
        print(f"{blanks:>7} {linear_ms:>12.2f} {old_ms:>13}")
    call = {"cmd": "nc 10.0.0.5" + " " * 100_000 + "x"}
    learner = ccm.StructuralToolCallLearner()
    start = time.perf_counter()
    learner.match("run_shell", call)
    print(f"match on a 100 KB hostile call: {(time.perf_counter() - start) * 1000.0:.1f} ms")


def main() -> None:
    rng = random.Random(SEED)
    stage_table(rng)
    learn_match_table(rng)
    hostile_port_table()


if __name__ == "__main__":
    main()
