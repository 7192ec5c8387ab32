"""Timings of the structural tool-call learner.

Run: PYTHONPATH=src .venv/bin/python bench/bench_call_contour_memory.py

1. MinHash signatures against the same rules in plain Python (hashlib's
   salted blake2b per shingle and slot) in this process: calls of 5 and 50
   arguments, and one five-argument call of everyday size. Signatures are
   checked equal before they are timed.
2. One salted 8-byte BLAKE2b from each native kernel this processor can run,
   against hashlib's.
3. The stages of one signature (normalise, shingle, MinHash), and `learn` and
   `match` against stores of growing size.
4. The port rule on a hostile call: an address followed by 100 KB of blanks.
"""

from __future__ import annotations

import hashlib
import random
import re

from timing import best_ms, elapsed_ms, per_call_ms
from velquora_tessaron_selfhost._engine.analyzers import call_contour_memory as ccm

import tests_on_path  # noqa: F401
from reference import call_contour_memory as plain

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


EVERYDAY_CALL = ("http_request", {"method": "POST", "url": "https://api.example.com/v1/reports",
                                  "body": "{\"name\": \"q3\", \"rows\": 120}", "timeout": 30,
                                  "retries": 2})
MINHASH_GOAL_US = 150.0


def minhash_table(rng: random.Random) -> None:
    hasher = ccm.MinHasher()
    print(f"MinHash of one call's shingles (best of 5, microseconds; kernel {ccm._blake2b_kernels()[-1]})")
    print(f"{'call':<16}{'shingles':>9}{'native':>9}{'plain':>9}{'ratio':>8}")
    rows = [(f"{count} arguments", [random_call(rng, count) for _ in range(20)]) for count in (5, 50)]
    rows.append(("everyday, 5 args", [EVERYDAY_CALL]))
    for label, calls in rows:
        sets = [ccm.shingles(ccm.normalize_tool_call(*call)) for call in calls]
        assert all(hasher.signature(s) == plain.signature(s) for s in sets)
        native = best_ms(lambda: [hasher.signature(s) for s in sets], 5) / len(sets) * 1000.0
        plain_us = best_ms(lambda: [plain.signature(s) for s in sets], 5) / len(sets) * 1000.0
        mean_shingles = sum(len(s) for s in sets) / len(sets)
        print(f"{label:<16}{mean_shingles:>9.0f}{native:>9.1f}{plain_us:>9.1f}{plain_us / native:>7.1f}x")
        if "5 arg" in label:
            verdict = "met" if native <= MINHASH_GOAL_US else "not met"
            print(f"{'':<16}goal <= {MINHASH_GOAL_US:.0f} us for a five-argument call: {verdict}")


def kernel_table() -> None:
    print("\none salted 8-byte BLAKE2b, 64 slots of one message (best of 5, ns per hash)")
    print(f"{'bytes':>6}" + "".join(f"{name:>10}" for name in ccm._blake2b_kernels()) + f"{'hashlib':>10}")
    salts = [slot.to_bytes(2, "little") + bytes(14) for slot in range(64)]
    for length in (16, 128, 300):
        data = bytes(range(256))[:length] if length <= 256 else bytes(length)
        row = f"{length:>6}"
        for kernel in ccm._blake2b_kernels():
            ms = best_ms(lambda: [ccm._salted_blake2b(data, 0, 64, kernel) for _ in range(50)], 5)
            row += f"{ms / 3200 * 1e6:>10.1f}"
        ms = best_ms(lambda: [[hashlib.blake2b(data, digest_size=8, salt=salt).digest() for salt in salts]
                              for _ in range(50)], 5)
        print(row + f"{ms / 3200 * 1e6:>10.1f}")
    print("(kernel figures include building the 64-int list of the test hook)")


def stage_table(rng: random.Random) -> None:
    hasher = ccm.MinHasher()
    print("\nstage timings per call (ms)")
    print(f"{'args':>5} {'shingles':>9} {'normalise':>10} {'shingle':>8} {'minhash':>8}")
    for arg_count in (5, 50):
        calls = [random_call(rng, arg_count) for _ in range(20)]
        sigs = [(ccm.normalize_tool_call(*call),) for call in calls]
        sets = [(ccm.shingles(sig),) for (sig,) in sigs]
        mean_shingles = sum(len(s) for (s,) in sets) / len(sets)
        normalise_ms = per_call_ms(lambda i: ccm.normalize_tool_call(*calls[i]), len(calls), 3)
        shingle_ms = per_call_ms(lambda i: ccm.shingles(*sigs[i]), len(sigs), 3)
        minhash_ms = per_call_ms(lambda i: hasher.signature(*sets[i]), len(sets), 3)
        print(f"{arg_count:>5} {mean_shingles:>9.0f} {normalise_ms:>10.3f} {shingle_ms:>8.3f}"
              f" {minhash_ms:>8.3f}")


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
            learn_ms = per_call_ms(lambda i: learner.learn(*calls[i], "bench"), len(calls), 3)
            match_ms = per_call_ms(lambda i: learner.match(*calls[i]), len(calls), 3)
            print(f"{arg_count:>5} {store_size:>6} {learn_ms:>8.3f} {match_ms:>8.3f}")


def hostile_port_table() -> None:
    quadratic = re.compile(plain.ORIGINAL_PORT_RULE)
    print("\nport rule on '<IP>' followed by blanks and 'x' (ms)")
    print(f"{'blanks':>7} {'rule in use':>12} {'old form':>13}")
    for blanks in (1_000, 10_000, 100_000):
        text = "<IP>" + " " * blanks + "x"
        linear_ms = elapsed_ms(lambda: ccm._PORT.sub(" <IP> <PORT> ", text))
        if blanks <= 10_000:
            old_ms = f"{elapsed_ms(lambda: quadratic.sub(' <IP> <PORT> ', text)):.1f}"
        else:
            old_ms = "(skipped)"
        print(f"{blanks:>7} {linear_ms:>12.2f} {old_ms:>13}")
    call = {"cmd": "nc 10.0.0.5" + " " * 100_000 + "x"}
    learner = ccm.StructuralToolCallLearner()
    match_ms = elapsed_ms(lambda: learner.match("run_shell", call))
    print(f"match on a 100 KB hostile call: {match_ms:.1f} ms")


def main() -> None:
    rng = random.Random(SEED)
    minhash_table(rng)
    kernel_table()
    stage_table(rng)
    learn_match_table(rng)
    hostile_port_table()


if __name__ == "__main__":
    main()
