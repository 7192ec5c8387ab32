"""Helpers shared by the tests, as fixtures."""

import asyncio
import gc
import logging
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import weakref
from pathlib import Path

import pytest

import velquora_tessaron_selfhost
from velquora_tessaron_selfhost.sdk import model_dir_locator
from velquora_tessaron_selfhost.sdk import runtime_kit_stage as stage

# The directory that holds the package the tests import: the installed one,
# or the dev build that PYTHONPATH points at.
_PACKAGE_ROOT = str(Path(velquora_tessaron_selfhost.__file__).parents[1])


def _cancel_while_waiting(awaitable):
    async def main():
        task = asyncio.create_task(awaitable)
        await asyncio.sleep(0.01)
        task.cancel()
        await task

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(main())


class _WallClock:
    def __init__(self, start=1_000_000.0):
        self.now = start

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


class _LogRecords:
    def __init__(self, caplog):
        self._caplog = caplog

    def __call__(self, logger, level=logging.NOTSET):
        return [record for record in self._caplog.records
                if record.name == logger and record.levelno >= level]

    def messages(self, logger, level=logging.NOTSET):
        return [record.getMessage() for record in self(logger, level)]


class _Marker:
    """A weakly referenceable passenger that shows when a cycle is freed."""


def _cycle_is_collected(make_owner, close_cycle):
    owner, marker = make_owner(), _Marker()
    close_cycle(owner, marker)
    alive = weakref.ref(marker)
    del owner, marker
    gc.collect()
    return alive() is None


def _run_python(script, *argv, extra_path=(), env=None, timeout=120, check=False):
    search_path = [*extra_path, _PACKAGE_ROOT, os.environ.get("PYTHONPATH", "")]
    child_env = {**os.environ, **(env or {}),
                 "PYTHONPATH": os.pathsep.join(entry for entry in search_path if entry)}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *argv],
                          env=child_env, capture_output=True, text=True, timeout=timeout,
                          check=check)


def _until_cancelled(seen):
    async def wait(*args, **kwargs):
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    return wait


@pytest.fixture
def cancel_while_waiting():
    """cancel_while_waiting(awaitable): runs it as a task, cancels the task
    once it waits, and checks that the cancellation reaches the caller."""
    return _cancel_while_waiting


@pytest.fixture
def until_cancelled():
    """until_cancelled(seen): a coroutine function, taking any arguments, that
    waits until it is cancelled and then appends "cancelled" to `seen`."""
    return _until_cancelled


@pytest.fixture
def clock(monkeypatch):
    """A settable wall clock standing in for time.time: it reads `clock.now`
    (1_000_000.0 at first) until `clock.advance(seconds)` moves it."""
    fake = _WallClock()
    monkeypatch.setattr(time, "time", fake)
    return fake


@pytest.fixture
def log_records(caplog):
    """log_records(logger, level=NOTSET): the records the named logger wrote
    during the test at `level` or above; log_records.messages(...) gives
    their formatted messages. Records below the logger's effective level are
    never written: lower it first with caplog.set_level(level, logger=...)."""
    return _LogRecords(caplog)


@pytest.fixture
def run_python():
    """run_python(script, *argv, extra_path=(), env=None, timeout=120, check=False):
    runs the dedented script in a child interpreter that inherits this
    environment, with `env` laid over it, and imports the package these tests
    import (directories in `extra_path` come first on its search path);
    returns the finished process with its output as text."""
    return _run_python


@pytest.fixture
def cycle_is_collected():
    """cycle_is_collected(make_owner, close_cycle): makes an owner and a
    marker, lets close_cycle(owner, marker) close a reference cycle through
    the owner that holds the marker, drops both and collects; true when the
    marker was freed."""
    return _cycle_is_collected


@pytest.fixture
def staged():
    """Collects the directories a test stages and wipes them afterwards."""
    before = set(stage._ephemeral_dirs)
    yield
    for path in set(stage._ephemeral_dirs) - before:
        stage.wipe(path)


@pytest.fixture
def empty_locator(monkeypatch, tmp_path):
    """Points both locator functions at empty directories."""
    monkeypatch.setattr(model_dir_locator, "resolve_embedder_dir", lambda: tmp_path / "none-e")
    monkeypatch.setattr(model_dir_locator, "resolve_multilingual_dir", lambda: tmp_path / "none-m")


@pytest.fixture
def made_dirs(monkeypatch):
    """Every directory mkdtemp makes during the test, in order."""
    made = []
    real_mkdtemp = tempfile.mkdtemp

    def recording_mkdtemp(*args, **kwargs):
        made.append(Path(real_mkdtemp(*args, **kwargs)))
        return str(made[-1])

    monkeypatch.setattr(tempfile, "mkdtemp", recording_mkdtemp)
    return made
