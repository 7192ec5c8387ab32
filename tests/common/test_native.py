"""The plain C++ tests of the interpreter-free code.

The build places each test executable (its source in the module's test
folder, tests/<module>/<module>_tests.cpp) beside the test-only probe module
as _vq_<name>_tests; they link no interpreter, so they also show that the
code they test runs without one.
"""

import subprocess
from pathlib import Path

import pytest

from velquora_tessaron_selfhost._engine import _vq_common_probe as probe

EXECUTABLES = sorted(path for path in Path(probe.__file__).parent.glob("_vq_*_tests*") if path.suffix in ("", ".exe"))


def test_the_helper_library_has_its_tests():
    assert any(path.stem == "_vq_core_tests" for path in EXECUTABLES)


@pytest.mark.parametrize("executable", EXECUTABLES, ids=lambda path: path.stem)
def test_native_tests_pass(executable):
    run = subprocess.run([str(executable)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
