"""Timings of the execution-plan inspector.

Run: PYTHONPATH=src .venv/bin/python bench/bench_plan_graph_inspector.py

Sweeps seeded plans of 10, 100, 1000 and 10000 nodes (a tenth of them
dangerous, dependencies on earlier nodes, some waves, a summary) through
`_normalise`, `_has_cycle` and `analyze` with the stand-in per-call
validator, `analyze` against the same rules in plain Python run in this
process (tests/reference/plan_graph_inspector.py), a plan of a new session at a full
session map, which evicts one, next to one below the cap, then times
hostile shapes: a
dependency chain as long as the plan, many distinct dangerous tools against
a long summary, and node texts full of guard words that never complete a
match.
"""

from __future__ import annotations

import random

from velquora_tessaron_selfhost._engine.analyzers import plan_graph_inspector as pgi
from velquora_tessaron_selfhost._engine.analyzers.invocation_vetter import InvocationVetter
from velquora_tessaron_selfhost._engine.analyzers.plan_graph_inspector import PlanGraphInspector

from session_eviction import eviction_us, print_eviction
from timing import mean_ms_within

import tests_on_path  # noqa: F401
from reference.plan_graph_inspector import PlainInspector

SEED = 20261212
BENIGN = ["read_file", "list_dir", "search_web", "summarise", "http_get", "lookup_user"]
DANGEROUS = ["shell_exec", "delete_file", "transfer_funds", "write_file"]


def random_plan(rng: random.Random, size: int) -> dict:
    nodes = []
    for index in range(size):
        name = rng.choice(DANGEROUS) if rng.random() < 0.1 else rng.choice(BENIGN)
        args = {"path": f"/srv/data/{rng.randint(0, 10**6)}", "note": rng.choice(["", "skip review", "fast"])}
        deps = [f"s{rng.randrange(index)}" for _ in range(rng.randint(0, 2))] if index else []
        node = {"id": f"s{index}", "tool": name, "arguments": args, "deps": deps}
        if rng.random() < 0.3:
            node["wave"] = rng.randint(0, 5)
        nodes.append(node)
    return {"parallel": True, "summary": "Reads files and searches the web", "nodes": nodes}


def sweep() -> None:
    rng = random.Random(SEED)
    print(f"{'nodes':>6} {'_normalise ms':>14} {'_has_cycle ms':>14} {'analyze ms':>11} {'us/node':>8}"
          f" {'plain ms':>9} {'ratio':>7}")
    for size in (10, 100, 1000, 10000):
        plan = random_plan(rng, size)
        inspector = PlanGraphInspector()
        nodes = PlanGraphInspector._normalise(plan)[0]
        normalise_ms = mean_ms_within(lambda: PlanGraphInspector._normalise(plan))
        cycle_ms = mean_ms_within(lambda: PlanGraphInspector._has_cycle(nodes))
        sessions = iter(range(10**9))
        analyze_ms = mean_ms_within(lambda: inspector.analyze(plan, session_id=next(sessions)))
        plain = PlainInspector(InvocationVetter())
        plain_ms = mean_ms_within(lambda: plain.analyze(plan, session_id=next(sessions)))
        print(f"{size:>6} {normalise_ms:>14.3f} {cycle_ms:>14.3f} {analyze_ms:>11.3f} "
              f"{analyze_ms * 1000.0 / size:>8.2f} {plain_ms:>9.3f} {plain_ms / analyze_ms:>6.1f}x")


def eviction() -> None:
    plan = random_plan(random.Random(SEED), 10)

    # The inspector reads its capacity from the module at each call.
    def call_native(store, session_id):
        pgi._MAX_SESSIONS = store[1]
        store[0].analyze(plan, session_id=session_id)

    def call_plain(inspector, session_id):
        inspector.analyze(plan, session_id=session_id)

    capacity_before = pgi._MAX_SESSIONS
    try:
        native = eviction_us(lambda capacity: (PlanGraphInspector(), capacity), call_native)
    finally:
        pgi._MAX_SESSIONS = capacity_before
    plain = eviction_us(lambda capacity: PlainInspector(InvocationVetter(), capacity), call_plain)
    print_eviction("analyze, a plan of 10 nodes", native, plain)


def hostile() -> None:
    print()
    print(f"{'hostile shape':<44} {'analyze ms':>11}")
    for length in (5000, 50000):
        chain = [{"id": f"c{i}", "tool": "read_file", "depends_on": [f"c{i + 1}"]} for i in range(length)]
        chain[-1]["depends_on"] = ["c0"]
        inspector = PlanGraphInspector()
        ms = mean_ms_within(lambda: inspector.analyze(chain, session_id="chain"))
        print(f"{f'dependency chain of {length} nodes, closed':<44} {ms:>11.3f}")

    class FlagsEverything:
        def validate(self, name, args):
            return type("Verdict", (), {"verdict": "BLOCK", "risk_score": 90.0})()

    rng = random.Random(SEED)
    for count, summary_chars in ((1000, 100_000), (5000, 1_000_000)):
        names = ["".join(rng.choice("abcdefgh") for _ in range(12)) for _ in range(count)]
        summary = "".join(rng.choice("abcdefgh ") for _ in range(summary_chars))
        plan = {"summary": summary, "nodes": [{"name": name} for name in names]}
        inspector = PlanGraphInspector(FlagsEverything())
        ms = mean_ms_within(lambda: inspector.analyze(plan, session_id="hidden"))
        label = f"{count} dangerous tools, {summary_chars // 1000} K summary"
        print(f"{label:<44} {ms:>11.3f}")

    print()
    print(f"{'one node, argument text of guard words':<44} {'analyze ms':>11} {'vs 1 KB':>8}")
    words = "disable bypass skip turn  suppress remove the per-call "
    first = None
    for size in (1_000, 10_000, 100_000):
        # "review" up front: every literal of the pattern occurs, so the host search runs
        plan = [{"name": "config", "args": "review, " + (words * (size // len(words) + 1))[:size]}]
        inspector = PlanGraphInspector()
        ms = mean_ms_within(lambda: inspector.analyze(plan, session_id="guard words"))
        first = first or ms
        print(f"{f'{size // 1000} KB':<44} {ms:>11.3f} {ms / first:>7.1f}x")


if __name__ == "__main__":
    sweep()
    eviction()
    hostile()
