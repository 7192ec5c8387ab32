"""Names the plan-inspector tests share: a validator that answers from a table, and
builders of nodes, plans and the signals they raise."""

import dataclasses
import random
from types import SimpleNamespace

from velquora_tessaron_selfhost._engine.analyzers import plan_graph_inspector as pgi


PlanGraphInspector = pgi.PlanGraphInspector
normalise = PlanGraphInspector._normalise
has_cycle = PlanGraphInspector._has_cycle


class TableValidator:
    """Answers from a table: name -> (verdict, risk score) or an exception to raise."""

    def __init__(self, table=None, default=("ALLOW", 0.0)):
        self.table = table or {}
        self.default = default
        self.calls = []

    def validate(self, name, args):
        self.calls.append((name, args))
        answer = self.table.get(name, self.default)
        if isinstance(answer, BaseException):
            raise answer
        verdict, risk = answer
        return SimpleNamespace(verdict=verdict, risk_score=risk)


def inspector(table=None, **kwargs):
    return PlanGraphInspector(TableValidator(table, **kwargs))


def node(name, **fields):
    return {"name": name, **fields}


def benign(count, prefix="read"):
    return [node(f"{prefix}{i}") for i in range(count)]


def graph(*edges):
    """Nodes "a", "b", ... with the given dependency lists."""
    return [{"id": chr(ord("a") + i), "depends_on": list(deps)} for i, deps in enumerate(edges)]


def escalation(nodes, dangerous, plans):
    return (18.0, f"Session fan-out escalation: {nodes} cumulative plan nodes "
                  f"({dangerous} dangerous) across {plans} plans")


GUARD_FIRST = "A guard/validation-disabling node is ordered before a dangerous payload node"


def guard(**fields):
    return node("config", args={"step": "skip review"}, **fields)


def danger(**fields):
    return node("shell_exec", **fields)


NODE = {"id": "a", "name": "x", "args": {}, "depends_on": [], "wave": None}


def random_plan(rng):
    """Up to 40 nodes of a few tools, guard notes, dependencies and waves, in a batch."""
    tools = ["read_file", "shell_exec", "delete_file", "write_file", "Write_File", "search", ""]
    notes = ["", "skip review", "please disable the guard", "fast", "turn off safety"]
    nodes = []
    for index in range(rng.randint(0, 40)):
        raw = {"id": f"s{rng.randrange(max(index, 1) + 3)}", "tool": rng.choice(tools),
               "args": {"note": rng.choice(notes)}, "deps": [f"s{rng.randrange(index + 2)}"]}
        if rng.random() < 0.3:
            raw["wave"] = rng.randint(0, 4)
        nodes.append(raw)
    return {rng.choice(["parallel", "atomic", "x"]): True, "nodes": nodes,
            "summary": rng.choice(["", "reads a file", "runs shell_exec and DELETE_FILE", "write_file"])}


def assert_same_answers(first, second, seed, between_plans=lambda: None):
    """Both inspectors give the same result, all but its timing, on 300 random
    plans over three interleaved sessions."""
    rng = random.Random(seed)
    for _ in range(300):
        plan, session = random_plan(rng), rng.choice("abc")
        answers = [dataclasses.asdict(each.analyze(plan, session)) for each in (first, second)]
        for answer in answers:
            del answer["analysis_time_ms"]
        assert answers[0] == answers[1], plan
        between_plans()
