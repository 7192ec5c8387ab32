"""Execution-plan inspector: the plan checks, validator failures, results, thresholds
and the engine's use of it."""

import asyncio
import dataclasses
import logging
import random
import sys
from types import SimpleNamespace

import pytest

from velquora_tessaron_selfhost._engine.analyzers import plan_graph_inspector as pgi
from velquora_tessaron_selfhost._engine.analyzers.invocation_vetter import InvocationVetter
from velquora_tessaron_selfhost._engine.tessaron import Tessaron

from reference import plan_graph_inspector as plain

from .support import (
    GUARD_FIRST, NODE, PlanGraphInspector, TableValidator, benign, danger, graph, guard,
    assert_same_answers, has_cycle, inspector, node, normalise,
)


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


@pytest.mark.parametrize("member, value, error", [
    ("_normalise", staticmethod(lambda plan: ([NODE],)), "not enough values to unpack"),
    ("_normalise", staticmethod(lambda plan: ([NODE], False, False, "", "extra")), "too many values"),
    ("_normalise", staticmethod(lambda plan: 7), "cannot unpack non-iterable int object"),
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


def test_plans_agree_with_the_plain_inspector(clock):
    """Every field of the result but the timing, and the session fan-out, plan after plan
    over interleaved sessions, as the plain rules give them."""
    table = {"shell_exec": ("BLOCK", 90.0), "delete_file": ("BLOCK", 80.0),
             "write_file": ("CHALLENGE", 50.0), "Write_File": ("CHALLENGE", 40.0),
             "search": ValueError("validator down")}
    native, reference = PlanGraphInspector(TableValidator(table)), plain.PlainInspector(TableValidator(table))
    assert_same_answers(native, reference, 3103, between_plans=lambda: clock.advance(1.0))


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
