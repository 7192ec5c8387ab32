"""The session walk in plain Python, and generated session histories that hold the
session analyzers to it.

The walk reads every record of a session map: a new session arriving at a full map
evicts the record with the smallest last_active, the first in map order among equals,
and the idle sessions are those whose last_active is below the cutoff. The analyzers
find both through an order kept beside the map; `run_history` drives one analyzer
through random calls, clock moves (equal times, jumps back, integer times) and edits
that callers may make to the map and its records behind the analyzer's back, and
checks every answer against the walk over the map as it stood."""

import random
from types import SimpleNamespace


def walk_idlest(sessions):
    """(key, record) of the session the capacity rule evicts, or None for an empty map."""
    idlest = None
    for key, record in sessions.items():
        if idlest is None or float(record.last_active) < float(idlest[1].last_active):
            idlest = (key, record)
    return idlest


def walk_idle(sessions, cutoff):
    return [key for key, record in sessions.items() if float(record.last_active) < cutoff]


class Driver:
    """What run_history needs of one analyzer. `evicted_keys(sessions, idlest)` names the
    keys the analyzer removes for the walk's idlest session, or raises the error it raises;
    `replace_map` is None where the map cannot be replaced and `clear` where the analyzer
    has no clear_session."""

    capacity = 0
    ttl = 0.0
    replace_map = None
    clear = None

    def call(self, session_id):
        raise NotImplementedError

    def sessions(self):
        raise NotImplementedError

    def evict_expired(self):
        raise NotImplementedError

    def evicted_keys(self, sessions, idlest):
        return [idlest[0]]


TIME_STEPS = (0.0, 0.0, 0.0, 1.0, 2.5, 60.0, -3.0, -1000.0)


def run_history(driver, clock, seed, steps=1500):
    """Drives `driver` for `steps` random steps under the settable `clock`; every
    answer must be the walk's."""
    rng = random.Random(seed)
    # str ids, and a few int ones beside them
    called_ids = [f"s{i}" for i in range(2 * max(driver.capacity, 1) + 3)] + list(range(max(driver.capacity, 1)))
    foreign = iter(range(10**9))
    held = None  # a caller's reference to the map, kept across some calls
    for _ in range(steps):
        sessions = driver.sessions()
        action = rng.random()
        if action < 0.45:
            session_id = rng.choice(called_ids)
            call_and_check(driver, sessions, session_id, clock)
        elif action < 0.6:
            clock.now += rng.choice(TIME_STEPS)
            if rng.random() < 0.1:
                clock.now = int(clock.now)  # a clock that gives whole seconds as int
        elif action < 0.7 and sessions:
            # earlier or later than before, level with the idlest session, or no number
            record = rng.choice(list(sessions.values()))
            earliest = float(walk_idlest(sessions)[1].last_active)
            record.last_active = rng.choice([clock.now - rng.choice(TIME_STEPS), clock.now,
                                             float(record.last_active) + 1.0, earliest,
                                             earliest - 1.0, int(clock.now) - 5, float("nan")])
        elif action < 0.76 and sessions:
            key = rng.choice(list(sessions))
            if rng.random() < 0.5:
                del sessions[key]
            else:
                sessions[key] = sessions.pop(key)  # moved to the end
        elif action < 0.8 and sessions:
            # one record under a second key, or a record of another kind
            record = rng.choice(list(sessions.values()))
            key = f"f{next(foreign)}"
            sessions[key] = record if rng.random() < 0.5 else SimpleNamespace(
                session_id=key, last_active=float(record.last_active))
        elif action < 0.85:
            idle = walk_idle(sessions, clock.now - driver.ttl)
            expected = [key for key in sessions if key not in idle]
            assert driver.evict_expired() == len(idle)
            assert list(driver.sessions()) == expected
        elif action < 0.88 and driver.clear is not None and sessions:
            key = rng.choice(list(sessions))
            driver.clear(key)
            assert key not in driver.sessions()
        elif action < 0.91 and driver.replace_map is not None:
            driver.replace_map(dict(sessions))
        elif action < 0.96:
            # a caller that holds the map while the analyzer works, or lets it go
            held = sessions if held is None else None
        else:
            clock.now += 10 * driver.ttl  # a long quiet spell


def call_and_check(driver, sessions, session_id, clock):
    before = list(sessions)
    expected = before
    error = None
    if session_id not in sessions and len(sessions) >= max(driver.capacity, 1):
        idlest = walk_idlest(sessions)
        try:
            gone = driver.evicted_keys(sessions, idlest)
        except KeyError as raised:
            error = raised
        else:
            expected = [key for key in before if key not in gone]
    if session_id not in sessions:
        expected = expected + [session_id]
    if error is not None:
        try:
            driver.call(session_id)
        except KeyError:
            pass
        else:
            raise AssertionError("the walk fails on this map")
        assert list(driver.sessions()) == before
        return
    driver.call(session_id)
    after = driver.sessions()
    assert list(after) == expected
    assert float(after[session_id].last_active) == float(clock.now)
