"""Execution-plan inspector: the flexible input contract of _normalise."""


import pytest


from .support import PlanGraphInspector, normalise, TableValidator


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
