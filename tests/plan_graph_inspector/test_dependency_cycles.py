"""Execution-plan inspector: cycles in the dependency graph."""

import random

import pytest

from reference import plan_graph_inspector as plain

from .support import has_cycle, inspector, graph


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


def test_cycle_check_agrees_with_the_plain_search_on_random_graphs():
    rng = random.Random(1729)
    for _ in range(400):
        size = rng.randint(1, 9)
        nodes = [
            {"id": str(rng.randint(0, size)),
             "depends_on": [rng.choice([rng.randint(0, size + 2), str(rng.randint(0, size))])
                            for _ in range(rng.randint(0, 3))]}
            for _ in range(size)
        ]
        assert has_cycle(nodes) is plain.has_cycle(nodes), nodes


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
