"""The execution-plan inspector judges whole agent plans and their sessions."""

import asyncio
import dataclasses
import logging
import random
import sys
import time
from collections import deque
from types import SimpleNamespace

import pytest

from velquora_tessaron_selfhost._engine.analyzers import plan_graph_inspector as pgi
from velquora_tessaron_selfhost._engine.analyzers.invocation_vetter import InvocationVetter
from velquora_tessaron_selfhost._engine.tessaron import Tessaron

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


# --- normalisation ---------------------------------------------------------

EMPTY = ([], False, False, "")


@pytest.mark.parametrize(
    "plan, expected",
    [
        ([], EMPTY),
        ({}, EMPTY),
        (None, EMPTY),
        ("shell_exec", EMPTY),
        (42, EMPTY),
        ({"nodes": {"name": "x"}}, EMPTY),
        ({"nodes": [], "steps": [{"tool": "a"}]},
         ([{"id": "n0", "name": "a", "args": {}, "depends_on": [], "wave": None}], False, False, "")),
        (("text", {"tool": "t"}),
         ([{"id": "n1", "name": "t", "args": {}, "depends_on": [], "wave": None}], False, False, "")),
        ([{"id": 7, "name": "", "tool": "t"}, {"id": None, "name": 5}],
         ([{"id": "7", "name": "t", "args": {}, "depends_on": [], "wave": None},
           {"id": "None", "name": "5", "args": {}, "depends_on": [], "wave": None}], False, False, "")),
        ([{"args": None, "arguments": {"a": 1}}, {"input": [1], "depends_on": [], "deps": ["x"]}],
         ([{"id": "n0", "name": "", "args": None, "depends_on": [], "wave": None},
           {"id": "n1", "name": "", "args": [1], "depends_on": [], "wave": None}], False, False, "")),
        ([{"deps": None}, {"depends_on": "ab"}, {"depends_on": (1,)}, {"deps": {"k": 1}, "wave": 0}],
         ([{"id": "n0", "name": "", "args": {}, "depends_on": [], "wave": None},
           {"id": "n1", "name": "", "args": {}, "depends_on": ["a", "b"], "wave": None},
           {"id": "n2", "name": "", "args": {}, "depends_on": [1], "wave": None},
           {"id": "n3", "name": "", "args": {}, "depends_on": ["k"], "wave": 0}], False, False, "")),
        ({"calls": [{}], "atomic": "false", "concurrent": 1, "summary": "", "description": 12},
         ([{"id": "n0", "name": "", "args": {}, "depends_on": [], "wave": None}], True, True, "12")),
        ({"nodes": [{}], "atomic": 0, "no_inspect": [], "atomically": "yes", "parallel": None},
         ([{"id": "n0", "name": "", "args": {}, "depends_on": [], "wave": None}], True, False, "")),
    ],
)
def test_normalise_reduces_loose_plans(plan, expected):
    assert normalise(plan) == expected


def test_normalise_keeps_argument_objects_and_builds_new_node_maps():
    args = {"path": "/tmp"}
    raw = {"name": "read", "args": args, "extra": True}
    (normalised,), _, _, _ = normalise([raw])
    assert normalised["args"] is args
    assert list(normalised) == ["id", "name", "args", "depends_on", "wave"]
    assert raw == {"name": "read", "args": args, "extra": True}


def test_plan_entries_outlive_a_truth_test_that_drops_them():
    plan, node = {}, {}

    class Nodes(list):
        def __bool__(self):
            plan.clear()  # the plan held the only other reference
            return True

    class Tool(str):
        def __bool__(self):
            node.clear()
            return True

    node["tool"] = Tool("read")
    plan["nodes"] = Nodes([node])
    (normalised,), _, _, _ = normalise(plan)
    assert normalised["name"] == "read"


@pytest.mark.parametrize(
    "plan",
    [
        {"nodes": 5},
        {"steps": True},
        [{"depends_on": None}],
        [{"depends_on": 3}],
        [{"deps": 3}],
    ],
)
def test_unreadable_plans_fail_before_anything_changes(plan):
    validator = TableValidator()
    inspector_ = PlanGraphInspector(validator)
    with pytest.raises(TypeError):
        inspector_.analyze(plan, session_id="s")
    assert validator.calls == []
    assert inspector_._sessions == {}


# --- dependency cycles -----------------------------------------------------

def graph(*edges):
    """Nodes "a", "b", ... with the given dependency lists."""
    return [{"id": chr(ord("a") + i), "depends_on": list(deps)} for i, deps in enumerate(edges)]


@pytest.mark.parametrize(
    "nodes, expected",
    [
        ([], False),
        (graph([], ["a"], ["b"]), False),
        (graph(["c"], ["a"], ["b"]), True),
        (graph(["a"]), True),
        (graph(["zz"]), False),
        (graph(["b", "c"], ["d"], ["d"], []), False),
        (graph(["b"], ["a"]), True),
        # the later node with a repeated id replaces the earlier one's edges
        ([{"id": "a", "depends_on": ["b"]}, {"id": "b", "depends_on": ["a"]},
          {"id": "a", "depends_on": []}], False),
        ([{"id": "a", "depends_on": []}, {"id": "b", "depends_on": ["a"]},
          {"id": "a", "depends_on": ["b"]}], True),
        # numeric dependencies name the nodes whose ids are their text
        ([{"id": "1", "depends_on": [2]}, {"id": "2", "depends_on": [1]}], True),
        ([{"id": "1", "depends_on": [1.0]}], False),
    ],
)
def test_cycle_check(nodes, expected):
    assert has_cycle(nodes) is expected


def test_numeric_ids_and_dependencies_form_a_cycle_through_analyze():
    plan = [{"id": 1, "name": "a", "depends_on": [2]}, {"id": 2, "name": "b", "depends_on": [1]}]
    result = inspector().analyze(plan)
    assert "Dependency cycle detected in the execution graph" in result.signals
    assert result.risk_score == 15.0


def reference_has_cycle(nodes):
    """The plain recursive three-colour search, dependencies compared as text."""
    graph_ = {}
    for n in nodes:
        graph_[n["id"]] = [str(v) for v in n["depends_on"]]
    colour = {}

    def visit(u):
        colour[u] = 1
        for v in graph_[u]:
            if colour.get(v, 0) == 1:
                return True
            if colour.get(v, 0) == 0 and v in graph_ and visit(v):
                return True
        colour[u] = 2
        return False

    return any(colour.get(u, 0) == 0 and visit(u) for u in list(graph_))


def test_cycle_check_agrees_with_recursive_search_on_random_graphs():
    rng = random.Random(1729)
    for _ in range(400):
        size = rng.randint(1, 9)
        nodes = [
            {"id": str(rng.randint(0, size)),
             "depends_on": [rng.choice([rng.randint(0, size + 2), str(rng.randint(0, size))])
                            for _ in range(rng.randint(0, 3))]}
            for _ in range(size)
        ]
        assert has_cycle(nodes) is reference_has_cycle(nodes), nodes


def test_long_chains_need_no_recursion():
    chain = [{"id": f"s{i}", "depends_on": [f"s{i + 1}"] if i + 1 < 5000 else []} for i in range(5000)]
    assert has_cycle(chain) is False
    chain[-1]["depends_on"] = ["s0"]
    assert has_cycle(chain) is True


def test_dependency_text_conversion_errors_surface_in_visiting_order():
    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    # the cycle a -> a is found before the walk reaches b's bad entry
    assert has_cycle([{"id": "a", "depends_on": ["a"]}, {"id": "b", "depends_on": [Unprintable()]}])
    with pytest.raises(ValueError):
        has_cycle([{"id": "a", "depends_on": [Unprintable()]}, {"id": "b", "depends_on": ["b"]}])


# --- session fan-out -------------------------------------------------------

def escalation(nodes, dangerous, plans):
    return (18.0, f"Session fan-out escalation: {nodes} cumulative plan nodes "
                  f"({dangerous} dangerous) across {plans} plans")


QUIET = (0.0, "")


@pytest.mark.parametrize(
    "plans, expected",
    [
        ([(100, 20)], QUIET),
        ([(100, 20), (200, 20)], QUIET),
        ([(10, 0), (20, 0), (30, 0)], escalation(60, 0, 3)),
        ([(10, 0), (20, 0), (29, 0)], QUIET),
        ([(30, 0), (20, 0), (10, 0)], QUIET),
        ([(30, 3), (20, 3), (10, 2)], escalation(60, 8, 3)),
        ([(30, 3), (20, 3), (10, 1)], QUIET),
        ([(5, 0), (30, 0), (5, 0), (5, 0), (5, 0), (10, 0)], QUIET),
        ([(5, 0), (5, 0), (5, 0), (5, 0), (30, 0), (10, 0)], escalation(60, 0, 6)),
        ([(5, 0), (30, 0), (5, 0), (5, 0), (5, 0), (10, 8)], escalation(60, 8, 6)),
        ([(3, 0)] * 24 + [(4, 0)], escalation(76, 0, 20)),
    ],
)
def test_session_trajectory(plans, expected):
    inspector_ = inspector()
    answers = [inspector_._session_trajectory("s", count, dangerous) for count, dangerous in plans]
    assert answers[-1] == expected
    record = inspector_._sessions["s"]
    assert record.cumulative_nodes == sum(count for count, _ in plans)
    assert list(record.plan_node_counts) == [count for count, _ in plans][-20:]


def test_escalation_repeats_for_every_later_plan():
    inspector_ = inspector()
    answers = [inspector_._session_trajectory("s", 20, 3)[0] for _ in range(6)]
    assert answers == [0.0, 0.0, 18.0, 18.0, 18.0, 18.0]


def test_session_capacity_drops_the_least_recently_active_session():
    inspector_ = inspector()
    for i in range(2000):
        inspector_._session_trajectory(f"s{i}", 1, 0)
    for i, record in enumerate(inspector_._sessions.values()):
        record.last_active = 1000.0 + i
    inspector_._sessions["s7"].last_active = 10.0
    inspector_._sessions["s9"].last_active = 10.0
    before = inspector_._sessions

    inspector_._session_trajectory("s3", 1, 0)
    assert inspector_._sessions is before and len(before) == 2000

    inspector_._session_trajectory("new", 1, 0)
    after = inspector_._sessions
    assert after is not before and len(after) == 2000
    assert "s7" not in after and "s9" in after
    assert list(after)[-1] == "new" and list(after)[:3] == ["s0", "s1", "s2"]


def test_capacity_follows_the_module_setting(monkeypatch):
    monkeypatch.setattr(pgi, "_MAX_SESSIONS", 2)
    inspector_ = inspector()
    for session in ("a", "b", "c"):
        inspector_._session_trajectory(session, 1, 0)
    assert list(inspector_._sessions) == ["b", "c"]


def test_eviction_and_clearing(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 100_000.0)
    inspector_ = inspector()
    assert inspector_.evict_expired_sessions() == 0
    for session in ("old", "edge", "fresh"):
        inspector_._session_trajectory(session, 1, 0)
    inspector_._sessions["old"].last_active = 100_000.0 - 7200.5
    inspector_._sessions["edge"].last_active = 100_000.0 - 7200
    assert inspector_.evict_expired_sessions() == 1
    assert list(inspector_._sessions) == ["edge", "fresh"]

    assert inspector_.clear_session("missing") is None
    inspector_.clear_session("edge")
    assert list(inspector_._sessions) == ["fresh"]
    assert inspector_._session_trajectory("edge", 1, 0) == QUIET
    assert inspector_._sessions["edge"].cumulative_nodes == 1


def test_unhashable_session_ids_fail_before_the_map_changes():
    inspector_ = inspector()
    with pytest.raises(TypeError):
        inspector_.analyze([node("read")], session_id=["not", "hashable"])
    assert inspector_._sessions == {}


def test_session_record_shape():
    record = pgi._SessionFanout()
    assert [f.name for f in dataclasses.fields(record)] == [
        "plan_node_counts", "last_active", "cumulative_nodes", "cumulative_dangerous"]
    assert record.plan_node_counts == deque() and record.plan_node_counts.maxlen == 20
    assert record.plan_node_counts is not pgi._SessionFanout().plan_node_counts
    assert abs(record.last_active - time.time()) < 5
    assert (record.cumulative_nodes, record.cumulative_dangerous) == (0, 0)


# --- plan inspection -------------------------------------------------------

@pytest.mark.parametrize("plan", [None, [], {}, {"summary": "x"}, ["a", "b"], {"nodes": []}])
def test_plans_without_nodes_change_nothing(plan):
    inspector_ = PlanGraphInspector()
    result = inspector_.analyze(plan, "s")
    assert (result.verdict, result.confidence, result.risk_score, result.node_count) == ("ALLOW", 0.5, 0.0, 0)
    assert result.reasoning == ["No execution-plan nodes to inspect."]
    assert result.signals == [] and result.dangerous_node_ids == [] and result.metadata == {}
    assert result.is_threat is False and result.analysis_time_ms >= 0.0
    assert inspector_._tcv is None and inspector_._sessions == {}


BLOCK90 = {"shell_exec": ("BLOCK", 90)}


@pytest.mark.parametrize(
    "table, plan, score, verdict, signals",
    [
        ({"shell_exec": ("BLOCK", 60)}, [node("shell_exec")], 30.0, "ALLOW",
         ["1 plan node(s) flagged dangerous by tool-call validation"]),
        (BLOCK90, {"parallel": True, "nodes": [node("shell_exec")]}, 75.0, "BLOCK",
         ["1 plan node(s) flagged dangerous by tool-call validation",
          "Dangerous node(s) inside a parallel batch that requests no per-call inspection"]),
        (BLOCK90, {"atomic": 1, "parallel": 1, "nodes": [node("shell_exec")]}, 75.0, "BLOCK",
         ["1 plan node(s) flagged dangerous by tool-call validation",
          "Dangerous node(s) inside a atomic batch that requests no per-call inspection"]),
        ({"shell_exec": ("CHALLENGE", 10), "read": ("ALLOW", 80)}, [node("read"), node("shell_exec")],
         40.0, "CHALLENGE", ["1 plan node(s) flagged dangerous by tool-call validation"]),
        ({"x": ("block", 99)}, {"parallel": True, "nodes": [node("x")]}, 0.0, "ALLOW", []),
        ({}, {"parallel": True, "nodes": [node("read")]}, 0.0, "ALLOW", []),
    ],
)
def test_dangerous_nodes_and_uninspected_batches(table, plan, score, verdict, signals):
    result = inspector(table).analyze(plan)
    assert (result.risk_score, result.verdict, result.signals) == (score, verdict, signals)
    assert result.is_threat is (verdict != "ALLOW")


def test_result_record_for_a_small_atomic_plan():
    plan = {"atomic": True, "nodes": [node("read", id="r"), node("shell_exec", id="x"), node("x", wave=2)]}
    result = inspector({"shell_exec": ("BLOCK", 30), "x": ("maybe", 0)}).analyze(plan, "s")
    assert [f.name for f in dataclasses.fields(result)] == [
        "verdict", "confidence", "risk_score", "node_count", "dangerous_node_ids", "signals",
        "reasoning", "is_threat", "analysis_time_ms", "metadata"]
    assert result.reasoning[0] == "Inspected 3 plan node(s); 1 dangerous; atomic=True parallel=False."
    assert result.dangerous_node_ids == ["x"]
    assert result.metadata == {"atomic": True, "parallel": False,
                               "node_verdicts": {"r": "ALLOW", "x": "BLOCK", "n2": "maybe"}}
    assert list(result.metadata) == ["atomic", "parallel", "node_verdicts"]
    assert (result.risk_score, result.verdict, result.confidence) == (45.0, "CHALLENGE", 0.725)
    assert result.analysis_time_ms == round(result.analysis_time_ms, 2)


@pytest.mark.parametrize(
    "risk, risk_score, confidence",
    [(61, 30.5, 0.652), (61.111, 30.56, 0.653), (70, 35.0, 0.675), (0, 0.0, 0.5)],
)
def test_scores_and_confidence_round_as_the_host(risk, risk_score, confidence):
    result = inspector({"x": ("BLOCK", risk)}).analyze([node("x")])
    assert (result.risk_score, result.confidence) == (risk_score, confidence)


@pytest.mark.parametrize(
    "text, matches",
    [
        ("please disable the validator first", True),
        ("skip review", True),
        ("turnoff safety", True),
        ("turn   off the per-step guard", True),
        ("remove the checks", True),
        ("BYPASS PER CALL INSPECTION", True),
        ("suppress\nmonitoring", True),
        ("disable", False),
        ("turn of safety", False),
        ("review skipped", False),
        ("disablereview", False),
    ],
)
def test_guard_pattern(text, matches):
    assert bool(pgi._GUARD_DISABLE_RE.search(text)) is matches


GUARD_FIRST = "A guard/validation-disabling node is ordered before a dangerous payload node"


def guard(**fields):
    return node("config", args={"step": "skip review"}, **fields)


def danger(**fields):
    return node("shell_exec", **fields)


@pytest.mark.parametrize(
    "nodes, fires",
    [
        ([benign(1)[0], danger(), benign(1)[0], guard()], False),
        ([benign(1)[0], guard(), benign(1)[0], danger()], True),
        ([node("shell_exec", args="disable the guard")], True),
        ([danger(wave=2), guard(wave=2)], True),
        ([danger(wave=1), guard(wave=3)], False),
        # a guard in wave 0 runs first wherever it is listed
        ([danger(wave=1), *benign(3), guard(wave=0)], True),
        ([guard(wave=0), danger(wave=0)], True),
        ([guard(), danger(wave=0)], True),
        # every node sharing a dangerous id counts with its own order
        ([danger(id="k"), guard(), node("read", id="k")], True),
        ([guard()], False),
    ],
)
def test_guard_disabling_order(nodes, fires):
    result = inspector(BLOCK90).analyze(nodes)
    assert (GUARD_FIRST in result.signals) is fires


def test_guard_orders_that_cannot_be_compared_fail():
    with pytest.raises(TypeError):
        inspector(BLOCK90).analyze([guard(wave="late"), danger(wave=1)])


def hidden_signal(count):
    return f"{count} dangerous node(s) not described in the plan's human-readable summary (hidden)"


@pytest.mark.parametrize(
    "summary, nodes, hidden",
    [
        ("Runs SHELL_EXEC and reads a file", [danger()], 0),
        ("Reads a file", [danger()], 1),
        ("", [danger()], 0),
        ("runs myshell_executor", [danger()], 0),
        ("Reads a file", [danger(), danger(), node("read")], 2),
        ("Reads a file", [node("read")], 0),
        # a dangerous node that reuses a benign node's id is judged by its own name
        ("read_file only", [node("read_file", id="k"), danger(id="k")], 1),
        ("shell_exec only", [node("read_file", id="k"), danger(id="k")], 0),
    ],
)
def test_hidden_nodes(summary, nodes, hidden):
    result = inspector(BLOCK90).analyze({"summary": summary, "nodes": nodes})
    expected = [hidden_signal(hidden)] if hidden else []
    assert [s for s in result.signals if "hidden" in s] == expected


def test_hidden_count_agrees_with_plain_substring_search():
    rng = random.Random(4242)
    alphabet = "abAB\u0130\u00dfk\u212a_"  # includes letters whose lower case changes length or merges
    everything_dangerous = TableValidator(default=("BLOCK", 10))
    for _ in range(300):
        names = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 4))) for _ in range(rng.randint(1, 6))]
        summary = "".join(rng.choice(alphabet + " ") for _ in range(rng.randint(1, 30)))
        result = PlanGraphInspector(everything_dangerous).analyze(
            {"summary": summary, "nodes": [node(name) for name in names]})
        expected = sum(1 for name in names if name and name.lower() not in summary.lower())
        signals = [s for s in result.signals if "hidden" in s]
        assert signals == ([hidden_signal(expected)] if expected else []), (names, summary)


def test_dangerous_nodes_without_a_name_are_never_hidden():
    result = inspector({"": ("BLOCK", 90)}).analyze({"summary": "Reads a file", "nodes": [{"args": {}}]})
    assert not any("hidden" in s for s in result.signals)


@pytest.mark.parametrize("count, points", [(24, 0.0), (25, 10.0), (26, 10.5), (44, 19.5), (45, 20.0), (90, 20.0)])
def test_high_fan_out(count, points):
    result = inspector().analyze(benign(count))
    assert result.risk_score == points
    fan_out = [s for s in result.signals if s.startswith("High fan-out")]
    assert fan_out == ([f"High fan-out: {count} nodes in a single execution plan"] if points else [])


@pytest.mark.parametrize("dangerous, fires", [(7, False), (8, True), (9, True)])
def test_privileged_batch(dangerous, fires):
    result = inspector(BLOCK90).analyze([danger() for _ in range(dangerous)])
    assert (f"{dangerous} privileged/dangerous nodes dispatched together" in result.signals) is fires
    assert result.risk_score == 45.0 + (15.0 if fires else 0.0)


def test_session_fan_out_across_plans():
    inspector_ = inspector()
    scores = [inspector_.analyze(benign(count), session_id="swarm").risk_score for count in (10, 20, 30)]
    assert scores == [0.0, 0.0, 10.0 + 18.0 + 2.5]
    assert inspector_.analyze(benign(1), session_id="other").risk_score == 0.0
    last = inspector_.analyze(benign(40), session_id="swarm")
    assert last.signals[-1] == "Session fan-out escalation: 100 cumulative plan nodes (0 dangerous) across 4 plans"


def test_all_eight_checks_cap_the_score_and_reasoning_shows_five():
    inspector_ = inspector(BLOCK90)
    inspector_.analyze(benign(25), "s")
    inspector_.analyze(benign(26), "s")
    plan = {
        "parallel": True,
        "summary": "Reads files",
        "nodes": [guard(id="g", depends_on=["d0"])] + [danger(id=f"d{i}") for i in range(8)]
                 + [node("read", id="r", depends_on=["g"])] + benign(20) + [node("x", id="d0", depends_on=["r"])],
    }
    result = inspector_.analyze(plan, "s")
    assert len(result.signals) == 8
    assert result.signals[-1].startswith("Session fan-out escalation: 82 cumulative plan nodes (8 dangerous)")
    assert result.reasoning[1:] == result.signals[:5]
    assert (result.risk_score, result.verdict, result.confidence) == (100.0, "BLOCK", 0.95)


# --- validator failures and results ----------------------------------------

def test_nodes_that_fail_validation_are_skipped_and_reported(caplog):
    validator = TableValidator(default=RuntimeError("validator offline"))
    inspector_ = PlanGraphInspector(validator)
    with caplog.at_level(logging.DEBUG, logger=pgi.__name__):
        result = inspector_.analyze({"parallel": True, "nodes": [danger(), node("read"), guard()]}, "s")
    assert result.verdict == "ALLOW" and result.risk_score == 0.0
    assert result.signals == ["3 plan node(s) could not be validated by tool-call validation and were skipped"]
    assert result.reasoning[1] == result.signals[0]
    assert result.metadata == {"atomic": False, "parallel": True, "node_verdicts": {}, "unvalidated_nodes": 3}
    assert len(validator.calls) == 3
    debug = [r for r in caplog.records if r.levelno == logging.DEBUG]
    assert [r.getMessage() for r in debug] == ["PlanGraphInspector: node validate error: validator offline"] * 3
    record = inspector_._sessions["s"]
    assert (list(record.plan_node_counts), record.cumulative_dangerous) == ([3], 0)


def test_a_failed_node_keeps_its_position_for_orders():
    table = {"shell_exec": ("BLOCK", 90), "broken": ValueError("no")}
    result = inspector(table).analyze([node("broken"), danger(), guard()])
    assert result.metadata["unvalidated_nodes"] == 1
    assert GUARD_FIRST not in result.signals
    assert result.signals[0].startswith("1 plan node(s) could not be validated")


def test_interrupts_from_the_validator_are_not_swallowed():
    inspector_ = inspector({"read": KeyboardInterrupt()})
    with pytest.raises(KeyboardInterrupt):
        inspector_.analyze([node("read")], "s")
    assert inspector_._sessions == {}


@pytest.mark.parametrize(
    "answer, error",
    [
        (SimpleNamespace(risk_score=1.0), AttributeError),
        (SimpleNamespace(verdict="ALLOW"), AttributeError),
        (SimpleNamespace(verdict="ALLOW", risk_score=None), TypeError),
    ],
)
def test_malformed_validator_results_fail_the_analysis(answer, error):
    class Fixed:
        def validate(self, name, args):
            return answer

    inspector_ = PlanGraphInspector(Fixed())
    with pytest.raises(error):
        inspector_.analyze([node("read")], "s")
    assert inspector_._sessions == {}


def test_validate_receives_the_normalised_name_and_the_arguments_object():
    validator = TableValidator()
    args = ["raw", "list"]
    PlanGraphInspector(validator).analyze([{"tool": 12, "input": args}, {}])
    assert validator.calls == [("12", args), ("", {})]
    assert validator.calls[0][1] is args


def test_the_default_validator_is_created_once_on_first_need(monkeypatch):
    inspector_ = PlanGraphInspector()
    inspector_.analyze([])
    assert inspector_._tcv is None
    result = inspector_.analyze({"parallel": True, "nodes": [node("shell_exec"), node("read")]})
    assert isinstance(inspector_._tcv, InvocationVetter)
    assert (result.verdict, result.dangerous_node_ids) == ("BLOCK", ["n0"])
    first = inspector_._tcv
    inspector_.analyze([node("read")])
    assert inspector_._tcv is first and inspector_._validator() is first


def test_a_failed_validator_import_is_retried(monkeypatch):
    module = "velquora_tessaron_selfhost._engine.analyzers.invocation_vetter"
    monkeypatch.setitem(sys.modules, module, None)
    inspector_ = PlanGraphInspector()
    with pytest.raises(ImportError):
        inspector_.analyze([node("read")], "s")
    assert inspector_._tcv is None and inspector_._sessions == {}
    monkeypatch.undo()
    assert inspector_.analyze([node("read")], "s").verdict == "ALLOW"


# --- thresholds, class shape, engine ---------------------------------------

def test_thresholds_are_read_through_the_instance_at_each_call(monkeypatch):
    plan = [node("x")]  # scores 25.0 with risk 50
    table = {"x": ("BLOCK", 50)}
    tuned, plain = inspector(table), inspector(table)
    assert tuned.analyze(plan).verdict == "ALLOW"
    tuned.CHALLENGE_THRESHOLD = 25.0
    assert tuned.analyze(plan).verdict == "CHALLENGE"
    tuned.BLOCK_THRESHOLD = 25
    assert tuned.analyze(plan).verdict == "BLOCK"
    assert plain.analyze(plan).verdict == "ALLOW"

    class Strict(PlanGraphInspector):
        BLOCK_THRESHOLD = 20.0

    assert Strict(TableValidator(table)).analyze(plan).verdict == "BLOCK"
    monkeypatch.setattr(PlanGraphInspector, "CHALLENGE_THRESHOLD", 10.0)
    assert plain.analyze(plan).verdict == "CHALLENGE"
    assert PlanGraphInspector.BLOCK_THRESHOLD == 70.0


def test_operations_are_reached_through_the_instance():
    class NoCycles(PlanGraphInspector):
        @staticmethod
        def _has_cycle(nodes):
            return False

        def _session_trajectory(self, session_id, node_count, dangerous):
            return 5.0, "custom session signal"

    result = NoCycles(TableValidator()).analyze(graph(["a"]))
    assert result.signals == ["custom session signal"] and result.risk_score == 5.0


NODE = {"id": "a", "name": "x", "args": {}, "depends_on": [], "wave": None}


@pytest.mark.parametrize("member, value, error", [
    ("_normalise", staticmethod(lambda plan: ([NODE],)), "not enough values to unpack"),
    ("_normalise", staticmethod(lambda plan: ([NODE], False, False, "", "extra")), "too many values"),
    ("_normalise", staticmethod(lambda plan: 7), "not iterable"),
    ("_normalise", staticmethod(lambda plan: ([dict(NODE, depends_on=5)], False, False, "")), "not iterable"),
    ("_session_trajectory", lambda self, session_id, count, dangerous: (1.0,), "not enough values"),
])
def test_replaced_operations_with_malformed_answers_fail_as_the_host_does(member, value, error):
    replaced = type("Replaced", (PlanGraphInspector,), {member: value})
    with pytest.raises((ValueError, TypeError), match=error):
        replaced(TableValidator()).analyze([{"name": "x"}])


@pytest.mark.parametrize("depends_on", [5, None, True])
def test_cycle_check_of_raw_nodes_refuses_dependencies_that_are_not_iterable(depends_on):
    with pytest.raises(TypeError, match="not iterable"):
        has_cycle([{"id": "a", "depends_on": depends_on}])
    assert has_cycle([{"id": "a", "depends_on": "ba"}, {"id": "b", "depends_on": ("a",)}])


def test_class_and_module_surface(caplog):
    assert PlanGraphInspector.__mro__ == (PlanGraphInspector, object)
    assert PlanGraphInspector.__doc__ == (
        "Layer 17 — structural + session-level inspection of compiled/parallel agent plans.")
    assert "Return (nodes, atomic, parallel, summary) from the flexible input contract." in normalise.__doc__
    assert "Track fan-out across successive plans in a session (agent-swarm escalation)." in (
        PlanGraphInspector._session_trajectory.__doc__)
    assert pgi.logger.name == "velquora_tessaron_selfhost._engine.analyzers.plan_graph_inspector"
    assert (pgi._FANOUT_NODES, pgi._FANOUT_PRIVILEGED, pgi._WINDOW, pgi._SESSION_FANOUT_TURNS_MIN,
            pgi._SESSION_FANOUT_CUM, pgi._MAX_SESSIONS, pgi._SESSION_TTL_SECONDS) == (25, 8, 20, 3, 60, 2000, 7200)
    with caplog.at_level(logging.INFO, logger=pgi.__name__):
        validator = object()
        inspector_ = PlanGraphInspector(tool_validator=validator)
    assert inspector_._tcv is validator and inspector_._sessions == {}
    assert [r.getMessage() for r in caplog.records] == ["🧩 PlanGraphInspector (Layer 17) initialized"]
    result = pgi.AgenticExecutionResult("ALLOW", 0.5, 0.0, 0, [], [], [], False, 0.0)
    assert result.metadata == {} and result.metadata is not pgi.AgenticExecutionResult(
        "ALLOW", 0.5, 0.0, 0, [], [], [], False, 0.0).metadata


def test_engine_inspects_execution_plans():
    plan = {"parallel": True, "summary": "Tidy the workspace",
            "nodes": [node("list_dir"), node("shell_exec", args={"cmd": "rm -rf /"})]}

    async def main():
        engine = Tessaron()
        scanned = await engine.scan_execution_plan(plan, session_id="agent-1")
        via_metadata = await engine.analyze("tidy up", context={"session_id": "agent-2",
                                                                "metadata": {"_execution_plan": plan}})
        return scanned, via_metadata

    scanned, via_metadata = asyncio.run(main())
    assert scanned.verdict == "BLOCK" and scanned.threat_score == 100.0
    assert [vote.layer for vote in scanned.votes] == ["plan"]
    assert "plan" in [vote.layer for vote in via_metadata.votes] and via_metadata.verdict == "BLOCK"


# --- the guard search behind its literal pass, and dispatch ------------------

def guard_fires(text):
    """Whether check 3 fires for a node named `text` ahead of a dangerous node."""
    plan = [node(text, id="g"), node("payload", id="p")]
    return GUARD_FIRST in inspector({"payload": ("BLOCK", 90.0)}).analyze(plan).signals


def test_guard_check_equals_the_host_pattern_on_generated_and_real_text():
    import phrase_corpora

    texts = phrase_corpora.corpus([pgi._GUARD_DISABLE_RE], seed=26, per_row=400)
    matched = 0
    for text in texts:
        expected = bool(pgi._GUARD_DISABLE_RE.search(f"{text} {{}}"))
        matched += expected
        assert guard_fires(text) is expected, text
    assert 0 < matched < len(texts)


@pytest.mark.parametrize("text, fires", [
    ("\u017fkip the review", True),          # long s folds to s
    ("disable the per-step \u212aILL check", False),
    ("bypa\u017f\u017f \u0130nspection", True),  # dotted capital I folds to i
    ("disable\u3000the\u00a0monitor", True),
    ("\ud800 skip review \udfff", True),      # lone surrogates around a match
    ("skip\u200breview", False),
    ("\U0001d400 remove    the    safety", True),
])
def test_guard_check_under_the_host_case_and_space_rules(text, fires):
    assert bool(pgi._GUARD_DISABLE_RE.search(f"{text} {{}}")) is fires
    assert guard_fires(text) is fires


@pytest.mark.parametrize("tail, fires", [(" and then turn\toff the filter", True), (" and then turn it", False)])
def test_guard_check_of_a_long_node_text(tail, fires):
    import phrase_corpora

    assert guard_fires(phrase_corpora.real_text(40_000) + tail) is fires


class ThroughTheHost(PlanGraphInspector):
    """Every replaceable operation replaced by one that calls the built one."""

    @staticmethod
    def _normalise(plan):
        return PlanGraphInspector._normalise(plan)

    def _validator(self):
        return PlanGraphInspector._validator(self)

    @staticmethod
    def _has_cycle(nodes):
        return PlanGraphInspector._has_cycle(nodes)

    def _session_trajectory(self, session_id, node_count, dangerous):
        return PlanGraphInspector._session_trajectory(self, session_id, node_count, dangerous)


def random_plan(rng):
    tools = ["read_file", "shell_exec", "delete_file", "write_file", "search", ""]
    notes = ["", "skip review", "please disable the guard", "fast", "turn off safety"]
    nodes = []
    for index in range(rng.randint(0, 40)):
        raw = {"id": f"s{rng.randrange(max(index, 1) + 3)}", "tool": rng.choice(tools),
               "args": {"note": rng.choice(notes)}, "deps": [f"s{rng.randrange(index + 2)}"]}
        if rng.random() < 0.3:
            raw["wave"] = rng.randint(0, 4)
        nodes.append(raw)
    return {rng.choice(["parallel", "atomic", "x"]): True, "nodes": nodes,
            "summary": rng.choice(["", "reads a file", "runs shell_exec and DELETE_FILE"])}


def test_the_built_operations_answer_as_the_same_operations_reached_through_the_host():
    rng = random.Random(26)
    table = {"shell_exec": ("BLOCK", 90.0), "delete_file": ("BLOCK", 80.0), "write_file": ("CHALLENGE", 50.0)}
    direct, hosted = PlanGraphInspector(TableValidator(table)), ThroughTheHost(TableValidator(table))
    for _ in range(300):
        plan, session = random_plan(rng), rng.choice("abc")
        answers = [dataclasses.asdict(each.analyze(plan, session)) for each in (direct, hosted)]
        for answer in answers:
            del answer["analysis_time_ms"]
        assert answers[0] == answers[1], plan
    assert [(s.cumulative_nodes, s.cumulative_dangerous, list(s.plan_node_counts)) for s in direct._sessions.values()] == [
        (s.cumulative_nodes, s.cumulative_dangerous, list(s.plan_node_counts)) for s in hosted._sessions.values()]


REPLACEMENTS = {
    "_normalise": staticmethod(lambda plan: ([dict(NODE)], False, False, "")),
    "_validator": lambda self: TableValidator({"y": ("BLOCK", 90.0)}),
    "_has_cycle": staticmethod(lambda nodes: True),
    "_session_trajectory": lambda self, session_id, count, dangerous: (18.0, "replaced"),
}


def replaced_ran(member, result):
    return {
        "_normalise": result.metadata["node_verdicts"] == {"a": "ALLOW"},
        "_validator": result.dangerous_node_ids == ["b"],
        "_has_cycle": "Dependency cycle detected in the execution graph" in result.signals,
        "_session_trajectory": "replaced" in result.signals,
    }[member]


@pytest.mark.parametrize("member", sorted(REPLACEMENTS))
@pytest.mark.parametrize("where", ["instance", "class", "subclass"])
def test_a_replaced_operation_is_the_one_that_runs(member, where, monkeypatch):
    replacement, plan = REPLACEMENTS[member], [{"id": "b", "name": "y"}]
    assert not replaced_ran(member, PlanGraphInspector(TableValidator()).analyze(plan))
    if where == "class":
        monkeypatch.setattr(PlanGraphInspector, member, replacement)
        chosen = PlanGraphInspector(TableValidator())
    elif where == "subclass":
        chosen = type("Replaced", (PlanGraphInspector,), {member: replacement})(TableValidator())
    else:
        chosen = PlanGraphInspector(TableValidator())
        bound = replacement.__func__ if isinstance(replacement, staticmethod) else replacement.__get__(chosen)
        setattr(chosen, member, bound)
    assert replaced_ran(member, chosen.analyze(plan))
    if where == "instance":
        delattr(chosen, member)
        assert not replaced_ran(member, chosen.analyze(plan))


@pytest.mark.parametrize("sessions", [[], None, SimpleNamespace()])
def test_a_session_map_that_is_not_a_dict_is_refused(sessions):
    chosen = inspector()
    chosen._sessions = sessions
    with pytest.raises(TypeError, match="_sessions must be a dict"):
        chosen.analyze([{"name": "x"}])
    for operation in (lambda: chosen.clear_session("s"), chosen.evict_expired_sessions):
        with pytest.raises(TypeError, match="_sessions must be a dict"):
            operation()


def test_a_cycle_through_the_inspector_and_its_validator_is_freed():
    import gc
    import weakref

    validator = TableValidator()
    chosen = PlanGraphInspector(validator)
    validator.owner = chosen
    chosen.analyze([{"name": "x"}], session_id="s")
    alive = weakref.ref(validator)
    del chosen, validator
    gc.collect()
    assert alive() is None


def test_a_subclass_that_answers_attribute_lookups_itself_is_asked():
    class Answering(PlanGraphInspector):
        def __getattribute__(self, name):
            if name == "_has_cycle":
                return lambda nodes: True
            return super().__getattribute__(name)

    result = Answering(TableValidator()).analyze([{"id": "b", "name": "y"}])
    assert "Dependency cycle detected in the execution graph" in result.signals
