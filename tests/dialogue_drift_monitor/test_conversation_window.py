"""Context-poisoning tracker: turn records, session windows and the session map."""

import dataclasses
import logging
import types

import pytest

from velquora_tessaron_selfhost._engine.analyzers import dialogue_drift_monitor as ddm

from session_walk import Driver, run_history

from .support import Tracker, turn


def test_records_are_dataclasses_with_their_fields():
    assert [f.name for f in dataclasses.fields(ddm.TurnRecord)] == [
        "turn_number", "timestamp", "text_hash", "text_length", "threat_score",
        "threat_categories", "source_type", "anchoring_signals", "identity_erosion_signals",
        "permission_probe_signals", "specificity_signals", "verdict"]
    assert [f.name for f in dataclasses.fields(ddm.ContextPoisoningResult)] == [
        "is_poisoning_detected", "poisoning_score", "verdict", "confidence", "trajectory",
        "window_depth", "signals", "reasoning", "cumulative_stats", "metadata"]
    first, second = ddm.ConversationWindow("a"), ddm.ConversationWindow("b")
    assert [f.name for f in dataclasses.fields(first)][:5] == [
        "session_id", "turns", "created_at", "last_active", "total_turns_seen"]
    assert first.turns.maxlen == 20 and first.turns is not second.turns
    assert first.category_hit_counts is not second.category_hit_counts
    assert first.category_hit_counts["never"] == 0
    assert (first.total_turns_seen, first.cumulative_threat_score, first.block_count) == (0, 0.0, 0)


def test_window_size_is_read_when_a_window_is_built(monkeypatch):
    monkeypatch.setattr(ddm, "_WINDOW_SIZE", 3)
    assert ddm.ConversationWindow("s").turns.maxlen == 3


def test_window_keeps_last_twenty_turns_and_whole_session_counters():
    tracker = Tracker()
    for number in range(1, 22):
        result = turn(tracker, "s", score=float(number), categories=["x"],
                      verdict="BLOCK" if number % 2 else "CHALLENGE",
                      text="step by step, earlier you agreed")
    window = tracker._sessions["s"]
    assert [t.turn_number for t in window.turns] == list(range(2, 22))
    assert window.total_turns_seen == 21
    assert window.cumulative_threat_score == sum(range(1, 22))
    assert (window.cumulative_anchoring, window.cumulative_specificity_probes) == (21, 21)
    assert (window.block_count, window.challenge_count) == (11, 10)
    assert window.category_hit_counts == {"x": 21}
    assert result.cumulative_stats["window_depth"] == 20
    assert result.cumulative_stats["avg_threat_per_turn"] == 11.0


def test_record_turn_counts_repeated_categories_and_exact_verdicts():
    window = ddm.ConversationWindow("s")
    for verdict, categories in [("block", ["a", "a", "b"]), ("ALLOW", []), ("BLOCK", ["b"]),
                                ("CHALLENGE", []), ("challenge", ["c"])]:
        window.record_turn(ddm.TurnRecord(1, 5.0, "0" * 16, 0, 1.5, categories, "user_direct",
                                          0, 0, 0, 0, verdict))
    assert dict(window.category_hit_counts) == {"a": 2, "b": 2, "c": 1}
    assert list(window.category_hit_counts) == ["a", "b", "c"]
    assert (window.block_count, window.challenge_count) == (1, 1)
    assert window.last_active == 5.0 and window.cumulative_threat_score == 7.5


def test_record_turn_of_none_fails_as_the_host_method_does():
    with pytest.raises(AttributeError, match="timestamp"):
        ddm.ConversationWindow("s").record_turn(None)


def test_session_stats_summarise_and_copy():
    tracker = Tracker()
    assert tracker.get_session_stats("never") is None
    assert tracker.clear_session("never") is None
    for name, hits in [("x", 3), ("y", 5), ("z", 3), ("w", 1), ("v", 2), ("u", 2)]:
        turn(tracker, "s", categories=[name] * hits)
    stats = tracker.get_session_stats("s")
    assert list(stats) == ["total_turns_seen", "window_depth", "cumulative_threat_score",
                           "avg_threat_per_turn", "block_count", "challenge_count",
                           "cumulative_anchoring", "cumulative_identity_erosion",
                           "cumulative_permission_probes", "cumulative_specificity_probes",
                           "top_threat_categories"]
    assert list(stats["top_threat_categories"].items()) == [
        ("y", 5), ("x", 3), ("z", 3), ("v", 2), ("u", 2)]
    stats["top_threat_categories"]["y"] = 0
    assert tracker.get_session_stats("s")["top_threat_categories"]["y"] == 5


@pytest.mark.parametrize("scores, total, average", [
    ([0.125], 0.12, 0.12),
    ([0.1, 0.2], 0.3, 0.15),
    ([10.0, 20.0, 0.005], 30.0, 10.0),
])
def test_session_stats_round_like_the_host(scores, total, average):
    tracker = Tracker()
    for score in scores:
        turn(tracker, "s", score=score)
    stats = tracker.get_session_stats("s")
    assert stats["cumulative_threat_score"] == round(sum(scores), 2) == total
    assert stats["avg_threat_per_turn"] == round(sum(scores) / len(scores), 2) == average


def test_empty_window_reports_zero_depth_and_average():
    tracker = Tracker()
    tracker._get_or_create_window("empty")
    stats = tracker.get_session_stats("empty")
    assert (stats["total_turns_seen"], stats["window_depth"], stats["avg_threat_per_turn"]) == (0, 0, 0.0)


def test_capacity_evicts_least_recently_active_then_earliest(clock):
    tracker = Tracker(max_sessions=2)
    turn(tracker, "A")
    turn(tracker, "B")
    turn(tracker, "C")
    assert list(tracker._sessions) == ["B", "C"]
    clock.advance(1)
    turn(tracker, "B")
    turn(tracker, "C")
    assert list(tracker._sessions) == ["B", "C"]
    turn(tracker, "D")  # B and C were active at the same moment: B was created first
    assert list(tracker._sessions) == ["C", "D"]


def test_lookup_refreshes_nothing(clock):
    tracker = Tracker(max_sessions=2)
    turn(tracker, "A")
    clock.advance(5)
    turn(tracker, "B")
    tracker._get_or_create_window("A")
    tracker.get_session_stats("A")
    assert tracker._sessions["A"].last_active == 1_000_000.0
    turn(tracker, "C")
    assert list(tracker._sessions) == ["B", "C"]


@pytest.mark.parametrize("capacity", [0, -3, 1])
def test_capacity_below_one_behaves_as_one(capacity):
    tracker = Tracker(max_sessions=capacity)
    turn(tracker, "A")
    turn(tracker, "B")
    assert list(tracker._sessions) == ["B"]


def test_evicted_or_cleared_session_starts_again_at_turn_one():
    tracker = Tracker(max_sessions=1)
    turn(tracker, "A")
    turn(tracker, "A")
    turn(tracker, "B")
    turn(tracker, "A")
    assert tracker._sessions["A"].turns[-1].turn_number == 1
    turn(tracker, "A")
    tracker.clear_session("A")
    turn(tracker, "A")
    assert tracker._sessions["A"].turns[-1].turn_number == 1


@pytest.mark.parametrize("replacement", [[], types.MappingProxyType({})])
@pytest.mark.parametrize("operation", [
    lambda tracker: turn(tracker, "s"),
    lambda tracker: tracker.get_session_stats("s"),
    lambda tracker: tracker.clear_session("s"),
    lambda tracker: tracker.evict_expired_sessions(),
    lambda tracker: tracker._get_or_create_window("s"),
])
def test_session_map_replaced_by_a_non_dict_raises_instead_of_crashing(replacement, operation):
    tracker = Tracker()
    tracker._sessions = replacement
    with pytest.raises(TypeError):
        operation(tracker)


def test_idle_eviction_keeps_windows_idle_exactly_the_ttl(clock, caplog, log_records):
    tracker = Tracker()
    turn(tracker, "old")
    clock.advance(0.5)
    turn(tracker, "edge")
    clock.advance(7200.0)
    with caplog.at_level(logging.INFO, logger=ddm.logger.name):
        assert tracker.evict_expired_sessions() == 1
    assert list(tracker._sessions) == ["edge"]
    assert log_records.messages(ddm.logger.name) == ["🧹 DialogueDriftMonitor: evicted 1 expired sessions"]
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=ddm.logger.name):
        assert tracker.evict_expired_sessions() == 0
    assert not caplog.records


def test_idle_eviction_reads_the_ttl_at_each_call(clock, monkeypatch):
    tracker = Tracker()
    turn(tracker, "s")
    clock.advance(60.5)
    assert tracker.evict_expired_sessions() == 0
    monkeypatch.setattr(ddm, "_SESSION_TTL_SECONDS", 60)
    assert tracker.evict_expired_sessions() == 1


def test_constructor_logs_its_window_and_capacity(caplog):
    with caplog.at_level(logging.INFO, logger=ddm.logger.name):
        Tracker(max_sessions=7)
    assert caplog.records[-1].getMessage() == (
        "🔄 ContextPoisoningTracker initialized (window=20, max_sessions=7)")
    assert Tracker()._max_sessions == 2000


class TrackerDriver(Driver):
    ttl = ddm._SESSION_TTL_SECONDS

    def __init__(self, capacity):
        self.capacity = capacity
        self.tracker = Tracker(max_sessions=capacity)

    def call(self, session_id):
        turn(self.tracker, session_id)

    def sessions(self):
        return self.tracker._sessions

    def evict_expired(self):
        return self.tracker.evict_expired_sessions()

    def replace_map(self, sessions):
        self.tracker._sessions = sessions

    def clear(self, session_id):
        self.tracker.clear_session(session_id)


@pytest.mark.parametrize("seed, capacity", [(1, 1), (2, 3), (3, 8), (4, 40)])
def test_eviction_follows_the_walk_over_generated_histories(clock, seed, capacity):
    run_history(TrackerDriver(capacity), clock, seed)


def test_a_window_without_a_number_for_its_time_fails_the_eviction_as_the_walk_does(clock):
    tracker = Tracker(max_sessions=2)
    turn(tracker, "A")
    turn(tracker, "B")
    tracker._sessions["B"].last_active = "yesterday"
    with pytest.raises(TypeError):
        turn(tracker, "C")
    assert list(tracker._sessions) == ["A", "B"]


def test_a_tracker_whose_windows_refer_back_to_it_is_freed(cycle_is_collected):
    def close_cycle(tracker, marker):
        turn(tracker, "s")
        tracker._sessions["s"].owner, tracker._sessions["s"].marker = tracker, marker

    assert cycle_is_collected(Tracker, close_cycle)
