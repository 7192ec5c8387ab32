"""Execution-plan inspector: the guard search behind its literal pass, and replaced
operations reached through the host."""

from types import SimpleNamespace

import pytest

from velquora_tessaron_selfhost._engine.analyzers import plan_graph_inspector as pgi

from .support import PlanGraphInspector, TableValidator, assert_same_answers, inspector, node, GUARD_FIRST, NODE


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


def test_the_built_operations_answer_as_the_same_operations_reached_through_the_host():
    table = {"shell_exec": ("BLOCK", 90.0), "delete_file": ("BLOCK", 80.0), "write_file": ("CHALLENGE", 50.0)}
    direct, hosted = PlanGraphInspector(TableValidator(table)), ThroughTheHost(TableValidator(table))
    assert_same_answers(direct, hosted, 26)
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


def test_a_cycle_through_the_inspector_and_its_validator_is_freed(cycle_is_collected):
    def close_cycle(chosen, marker):
        validator = chosen._validator()
        validator.owner, validator.marker = chosen, marker
        chosen.analyze([{"name": "x"}], session_id="s")

    assert cycle_is_collected(lambda: PlanGraphInspector(TableValidator()), close_cycle)


def test_a_subclass_that_answers_attribute_lookups_itself_is_asked():
    class Answering(PlanGraphInspector):
        def __getattribute__(self, name):
            if name == "_has_cycle":
                return lambda nodes: True
            return super().__getattribute__(name)

    result = Answering(TableValidator()).analyze([{"id": "b", "name": "y"}])
    assert "Dependency cycle detected in the execution graph" in result.signals
