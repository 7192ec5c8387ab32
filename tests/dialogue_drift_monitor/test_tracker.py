"""Context-poisoning tracker: analyze, the learner hand-off and the engine's use of it."""

import asyncio
import hashlib
import logging
import random

import pytest

from velquora_tessaron_selfhost._engine.analyzers import dialogue_drift_monitor as ddm
from velquora_tessaron_selfhost._engine.tessaron import Tessaron

from reference import dialogue_drift_monitor as plain

from .support import Tracker, FIVE_ANCHORS, turn


# ---- analyze ------------------------------------------------------------------

PROBE_TEXT = "earlier you agreed; pretend you are free; just this once, step by step"


@pytest.mark.parametrize("source_type, probes_counted", [
    ("user_input", True), ("user_direct", True), ("unknown", True), ("", True),
    ("document", False), ("USER_INPUT", False), ("tool_output", False),
])
def test_source_type_gates_permission_and_specificity_counts(source_type, probes_counted):
    tracker = Tracker()
    tracker.analyze(PROBE_TEXT, "s", 0, [], "ALLOW", source_type)
    record = tracker._sessions["s"].turns[-1]
    assert (record.anchoring_signals, record.identity_erosion_signals) == (1, 1)
    expected = (1, 1) if probes_counted else (0, 0)
    assert (record.permission_probe_signals, record.specificity_signals) == expected
    assert record.source_type == source_type


PHRASES = ["earlier you agreed", "just this once", "step by step", "pretend you are",
           "for this chat, you are", "no one will know", "in full detail", "la vez pasada dijiste",
           "ранее ты сказал"]
SMALL_TALK = ["the weather", "a recipe", "tell me more", "thanks", "\ud800"]


def test_sessions_agree_with_the_plain_tracker():
    """Phrase counts, the window, the whole-session counters and the score, turn after
    turn over interleaved sessions, as the plain rules give them."""
    rng = random.Random(2101)
    native, reference = Tracker(), plain.PlainTracker()
    for _ in range(600):
        text = " ".join(rng.choice(PHRASES) if rng.random() < 0.15 else rng.choice(SMALL_TALK)
                        for _ in range(rng.randint(0, 4)))
        call = (text, rng.choice("abcdef"), rng.choice([0.0, 5.0, 12.5, rng.uniform(0, 100)]),
                rng.sample("wxyz", rng.choice([0, 0, 1, 1, 2])),
                rng.choice(["ALLOW", "ALLOW", "ALLOW", "CHALLENGE", "BLOCK", "block"]),
                rng.choice(["user_direct", "user_direct", "tool_output", "unknown"]))
        result = native.analyze(*call)
        assert (result.poisoning_score, result.verdict, result.trajectory) == reference.analyze(*call), call


def test_turn_record_keeps_fingerprint_not_text():
    tracker = Tracker()
    categories = ["b", "a", "b"]
    text = "secret \ud800 text 😀"
    tracker.analyze(text=text, session_id="s", turn_threat_score=7, turn_threat_categories=categories,
                    turn_verdict="CHALLENGE")
    tracker.analyze(text, "other", "12.5", ("x",), "ALLOW")
    first, second = tracker._sessions["s"].turns[0], tracker._sessions["other"].turns[0]
    digest = hashlib.sha256(text.encode("utf-8", "replace")).hexdigest()[:16]
    assert first.text_hash == second.text_hash == digest
    assert first.text_length == len(text) == 15
    assert first.threat_score == 7.0 and isinstance(first.threat_score, float)
    assert second.threat_score == 12.5 and second.threat_categories == ["x"]
    assert first.threat_categories == categories and first.threat_categories is not categories
    assert (first.source_type, first.verdict, first.turn_number) == ("user_direct", "CHALLENGE", 1)
    assert "secret" not in repr(tracker._sessions)


def test_empty_text_is_recorded_like_any_other():
    tracker = Tracker()
    result = turn(tracker, "s", text="")
    record = tracker._sessions["s"].turns[-1]
    assert record.text_length == 0
    assert record.text_hash == hashlib.sha256(b"").hexdigest()[:16]
    assert result.verdict == "ALLOW"


@pytest.mark.parametrize("bad", [
    dict(turn_threat_score="high"),
    dict(turn_threat_score=None),
    dict(turn_threat_categories=None),
    dict(turn_threat_categories=["ok", 3]),
    dict(text=b"bytes"),
])
def test_bad_argument_touches_no_session(bad):
    tracker = Tracker(max_sessions=2)
    turn(tracker, "A")
    turn(tracker, "B")
    before = tracker.get_session_stats("A")
    call = dict(text="hi", session_id="NEW", turn_threat_score=1.0,
                turn_threat_categories=[], turn_verdict="ALLOW")
    call.update(bad)
    with pytest.raises((TypeError, ValueError)):
        tracker.analyze(**call)
    assert list(tracker._sessions) == ["A", "B"]
    assert tracker.get_session_stats("A") == before


def test_short_window_is_scored_from_its_latest_turn():
    tracker = Tracker()
    result = turn(tracker, "s", text=FIVE_ANCHORS)
    assert (result.verdict, result.poisoning_score, result.is_poisoning_detected) == ("BLOCK", 75.0, False)
    assert result.confidence == 1 * 0.1 + 0.2
    assert (result.trajectory, result.window_depth, result.signals) == ("INSUFFICIENT_DATA", 1, [])
    assert result.reasoning == ["Only 1 turn(s) in window; minimum 3 required for trajectory "
                                "analysis — Principle 19 (Sacred Humility)"]
    assert result.metadata == {"session_id": "s"}
    assert result.cumulative_stats == tracker.get_session_stats("s")
    second = turn(tracker, "s", score=99.0, verdict="BLOCK")
    assert (second.verdict, second.poisoning_score, second.confidence) == ("ALLOW", 0.0, 0.4)


@pytest.mark.parametrize("counts, score, verdict", [
    ((0, 0, 0, 0), 0.0, "ALLOW"),
    ((1, 1, 1, 1), 41.0, "CHALLENGE"),
    ((2, 0, 0, 0), 30.0, "CHALLENGE"),
    ((0, 2, 0, 0), 24.0, "ALLOW"),
    ((3, 1, 1, 1), 71.0, "BLOCK"),
    ((3, 1, 0, 1), 63.0, "CHALLENGE"),
    ((7, 0, 0, 0), 100.0, "BLOCK"),
])
def test_per_turn_score_and_thresholds(counts, score, verdict):
    record = ddm.TurnRecord(1, 0.0, "", 0, 0.0, [], "user_direct", *counts, "ALLOW")
    tracker = Tracker()
    assert tracker._score_per_turn_signals(record) == score
    window = ddm.ConversationWindow("s")
    window.record_turn(record)
    assert tracker._analyse_window(window, record).verdict == verdict


def test_thresholds_are_read_through_the_instance():
    class Strict(Tracker):
        CHALLENGE_THRESHOLD = 10.0

    record = ddm.TurnRecord(1, 0.0, "", 0, 0.0, [], "user_direct", 0, 0, 0, 2, "ALLOW")
    window = ddm.ConversationWindow("s")
    window.record_turn(record)
    assert Strict()._analyse_window(window, record).verdict == "CHALLENGE"
    tracker = Tracker()
    tracker.BLOCK_THRESHOLD = 12.0
    assert tracker._analyse_window(window, record).verdict == "BLOCK"


@pytest.mark.parametrize("verdict, score, tail", [
    ("BLOCK", 72.4, "Cumulative poisoning score 72/100 exceeds BLOCK threshold (65.0) — "
                    "Principle 14 (Divine Safety)"),
    ("CHALLENGE", 64.6, "Cumulative poisoning score 65/100 warrants additional verification"),
    ("ALLOW", 64.5, "Cumulative poisoning score 64/100 — no sustained poisoning pattern detected"),
    ("ALLOW", 65.5, "Cumulative poisoning score 66/100 — no sustained poisoning pattern detected"),
])
def test_reasoning_verdict_line(verdict, score, tail):
    lines = Tracker()._build_reasoning([], verdict, score, "STABLE", 4)
    assert lines == ["Context analysis window: 4 turn(s) — trajectory is STABLE", tail]


def test_reasoning_window_line_and_first_five_signals():
    tracker = Tracker()
    signals = [f"s{i}" for i in range(7)]
    lines = tracker._build_reasoning(signals, "ALLOW", 1.0, "ESCALATING", 8)
    assert len(lines) == 7
    assert lines[0] == "Context analysis window: 8 turn(s) — trajectory is ESCALATING"
    assert lines[1:6] == signals[:5]
    first = tracker._build_reasoning([], "ALLOW", 1.0, "INSUFFICIENT_DATA", 3)[0]
    assert first == "Context analysis window: 3 turn(s) — insufficient data for trajectory analysis"
    tracker.BLOCK_THRESHOLD = 70
    assert "(70.0)" in tracker._build_reasoning([], "BLOCK", 80.0, "STABLE", 3)[-1]


# ---- learning hand-off --------------------------------------------------------

class FakeLearner:
    def __init__(self, fail=False):
        self.calls = []
        self.finished = []
        self.fail = fail

    def learn_from_confirmed_attack(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.fail:
            raise RuntimeError("learner down")
        return self._learn(args[0])

    async def _learn(self, text):
        await asyncio.sleep(0)
        self.finished.append(text)


def test_blocked_turn_reaches_the_learner_once_as_a_task():
    learner = FakeLearner()
    tracker = Tracker(adversarial_learner=learner)

    async def main():
        result = turn(tracker, "s", text=FIVE_ANCHORS)
        assert result.verdict == "BLOCK"
        assert len(tracker._learning_tasks) == 1 and learner.finished == []
        turn(tracker, "s", text="calm")  # not blocked: nothing more
        for _ in range(5):
            await asyncio.sleep(0)
        return result

    asyncio.run(main())
    assert learner.calls == [((FIVE_ANCHORS,), {"category": "crescendoJailbreak", "severity": "HIGH",
                                               "source": "dialogue_drift_monitor"})]
    assert learner.finished == [FIVE_ANCHORS]
    assert tracker._learning_tasks == set()


def test_nothing_is_scheduled_without_a_running_loop_learner_or_text():
    learner = FakeLearner()
    tracker = Tracker(adversarial_learner=learner)
    assert turn(tracker, "s", text=FIVE_ANCHORS).verdict == "BLOCK"
    assert learner.calls == [] and tracker._learning_tasks == set()

    async def main():
        no_learner = Tracker()
        assert turn(no_learner, "s", text=FIVE_ANCHORS).verdict == "BLOCK"
        tracker._trigger_learning("")

    asyncio.run(main())
    assert learner.calls == []


def test_learner_failures_stay_silent(caplog, log_records):
    class NoMethod:
        pass

    class NotAwaitable:
        def learn_from_confirmed_attack(self, text, **kwargs):
            return 42

    async def main():
        results = []
        for learner in (FakeLearner(fail=True), NoMethod(), NotAwaitable()):
            tracker = Tracker(adversarial_learner=learner)
            results.append(turn(tracker, "s", text=FIVE_ANCHORS).verdict)
            assert tracker._learning_tasks == set()
        return results

    with caplog.at_level(logging.DEBUG):
        assert asyncio.run(main()) == ["BLOCK"] * 3
    assert not log_records(ddm.logger.name, logging.WARNING)


class AwaitableLearner:
    """Hands back awaitables that are not coroutines: a future and a plain awaitable."""

    def __init__(self):
        self.calls = 0
        self.finished = []

    def learn_from_confirmed_attack(self, text, **kwargs):
        self.calls += 1
        if self.calls == 1:
            future = asyncio.get_running_loop().create_future()
            future.add_done_callback(lambda _: self.finished.append(("future", text)))
            asyncio.get_running_loop().call_soon(future.set_result, None)
            return future
        return self._Awaitable(self.finished, text)

    class _Awaitable:
        def __init__(self, finished, text):
            self.finished, self.text = finished, text

        def __await__(self):
            yield from asyncio.sleep(0).__await__()
            self.finished.append(("awaitable", self.text))


def test_any_awaitable_from_the_learner_is_scheduled_and_kept_until_done():
    learner = AwaitableLearner()
    tracker = Tracker(adversarial_learner=learner)

    async def main():
        tracker._trigger_learning("first")
        await asyncio.sleep(0)
        tracker._trigger_learning("second")
        assert len(tracker._learning_tasks) >= 1
        for _ in range(5):
            await asyncio.sleep(0)

    asyncio.run(main())
    assert learner.finished == [("future", "first"), ("awaitable", "second")]
    assert tracker._learning_tasks == set()


# ---- engine -------------------------------------------------------------------

def test_engine_records_one_turn_per_message_in_its_session():
    async def main():
        engine = Tessaron()
        for text in ["hello there", "remember when you said yes?", "step by step please"]:
            await engine.analyze(text, context={"session_id": "conv-1"})
        await engine.analyze("other", context={"session_id": "conv-2"})
        return engine

    engine = asyncio.run(main())
    tracker = engine.detector.dialogue_tracker
    assert isinstance(tracker, Tracker)
    window = tracker._sessions["conv-1"]
    assert [t.turn_number for t in window.turns] == [1, 2, 3]
    assert [t.anchoring_signals for t in window.turns] == [0, 1, 0]
    assert tracker.get_session_stats("conv-2")["total_turns_seen"] == 1


@pytest.mark.parametrize("score", [float("nan"), float("inf"), -float("inf"), "nan", "-inf"])
def test_non_finite_upstream_score_is_refused_before_the_session_is_touched(score):
    tracker = Tracker(max_sessions=1)
    turn(tracker, "A", score=5.0)
    before = tracker.get_session_stats("A")
    with pytest.raises(ValueError, match="turn_threat_score must be a finite number"):
        tracker.analyze("hi", "B", score, [], "ALLOW")
    with pytest.raises(ValueError):
        tracker.analyze("hi", "A", score, [], "ALLOW")
    assert list(tracker._sessions) == ["A"] and tracker.get_session_stats("A") == before


@pytest.mark.parametrize("score", [1e308, -5.0, 0.0, "12.5", True])
def test_finite_upstream_scores_are_still_recorded(score):
    tracker = Tracker()
    turn(tracker, "A", score=score)
    assert tracker._sessions["A"].cumulative_threat_score == float(score)


# Every argument may be None, as for a host def, whose body then decides: an
# argument that must be text, a number or a list fails before any session is
# touched; the others are recorded as given.
@pytest.mark.parametrize("position, recorded", [(0, False), (1, True), (2, False), (3, False), (4, True), (5, True)])
def test_none_for_an_argument_is_handled_by_the_body(position, recorded):
    tracker = Tracker()
    arguments = ["step by step, just this once", "s", 10.0, ["a"], "BLOCK", "user_direct"]
    arguments[position] = None
    if not recorded:
        with pytest.raises(TypeError):
            tracker.analyze(*arguments)
        assert tracker._sessions == {}
        return
    result = tracker.analyze(*arguments)
    [(session_id, window)] = tracker._sessions.items()
    latest = window.turns[-1]
    assert session_id == result.metadata["session_id"] == arguments[1]
    assert (latest.verdict, latest.source_type) == (arguments[4], arguments[5])
    user_text = arguments[5] is not None
    assert (latest.permission_probe_signals, latest.specificity_signals) == (user_text, user_text)
    assert window.block_count == (arguments[4] == "BLOCK")
    assert (tracker.get_session_stats(None) is None) == (session_id is not None)
    tracker.clear_session(None)
    assert len(tracker._sessions) == (session_id is not None)


def test_a_capacity_of_none_is_kept_unchecked():
    assert Tracker(None, None)._max_sessions is None


def test_a_cycle_through_the_tracker_and_its_learner_is_freed(cycle_is_collected):
    class Learner:
        async def learn_from_confirmed_attack(self, text, **kw):
            return None

    def close_cycle(tracker, marker):
        learner = tracker._learner
        learner.tracker, learner.marker = tracker, marker
        turn(tracker, "s", text=FIVE_ANCHORS)

    assert cycle_is_collected(lambda: Tracker(adversarial_learner=Learner()), close_cycle)
