"""Fixtures of the document-harvest tests."""

import tempfile

import pytest


@pytest.fixture(autouse=True)
def private_tempdir(tmp_path, monkeypatch):
    """Every test gets its own temporary directory, which must end up empty."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    yield scratch
    assert [p.name for p in scratch.iterdir()] == []
