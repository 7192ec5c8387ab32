"""Names the plan-inspector tests share: a validator that answers from a table, and
builders of nodes, plans and the signals they raise."""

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
