"""Fixtures of the encoding-scanner tests."""

import pytest

from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import ObfuscationScanner


# A fresh scanner for each test: some tests replace one of its detectors.
@pytest.fixture
def scanner():
    return ObfuscationScanner()

