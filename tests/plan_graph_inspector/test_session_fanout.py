"""Execution-plan inspector: fan-out across the plans of a session."""

import dataclasses
import pathlib
import sys
import time
from collections import deque

import pytest

from velquora_tessaron_selfhost._engine.analyzers import plan_graph_inspector as pgi

from session_walk import Driver, run_history

from .support import inspector, node, escalation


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


class InspectorDriver(Driver):
    ttl = pgi._SESSION_TTL_SECONDS

    def __init__(self, capacity):
        self.capacity = capacity
        self.inspector = inspector()

    def call(self, session_id):
        self.inspector._session_trajectory(session_id, 1, 0)

    def sessions(self):
        return self.inspector._sessions

    def evict_expired(self):
        return self.inspector.evict_expired_sessions()

    def evicted_keys(self, sessions, idlest):
        # the new map keeps every entry but the idlest record's
        return [key for key, record in sessions.items() if record is idlest[1]]

    def replace_map(self, sessions):
        self.inspector._sessions = sessions

    def clear(self, session_id):
        self.inspector.clear_session(session_id)


@pytest.mark.parametrize("seed, capacity", [(1, 1), (2, 3), (3, 8), (4, 40)])
def test_session_capacity_follows_the_walk_over_generated_histories(clock, monkeypatch, seed, capacity):
    monkeypatch.setattr(pgi, "_MAX_SESSIONS", capacity)
    run_history(InspectorDriver(capacity), clock, seed)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the session order watches maps from 3.12 on")
def test_histories_follow_the_walk_when_the_interpreter_has_no_dict_watcher_left(run_python):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "add_dict_watcher"):
        pytest.skip("this interpreter's _testcapi cannot take dict watchers")
    done = run_python("""
        import time
        import _testcapi

        while True:
            try:
                _testcapi.add_dict_watcher(0)
            except RuntimeError:
                break

        from plan_graph_inspector import test_session_fanout as fanout
        from session_walk import run_history

        class Clock:
            now = 1_000_000.0

            def __call__(self):
                return self.now

        time.time = clock = Clock()
        fanout.pgi._MAX_SESSIONS = 3
        run_history(fanout.InspectorDriver(3), clock, seed=5)
    """, extra_path=[str(pathlib.Path(__file__).parents[1])])
    assert done.returncode == 0, done.stderr


def test_eviction_and_clearing(clock):
    clock.now = 100_000.0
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
