"""The plain C++ tests of the helper library's interpreter-free part.

The build places the test executable (tests/native/vq_core_tests.cpp) beside
the test-only probe module; it links no interpreter, so it also shows that
the pure part runs without one.
"""

import subprocess
import sys
from pathlib import Path

from velquora_tessaron_selfhost._engine import _vq_common_probe as probe

EXECUTABLE = Path(probe.__file__).with_name("_vq_core_tests" + (".exe" if sys.platform == "win32" else ""))


def test_the_pure_helpers_pass_their_cxx_tests():
    run = subprocess.run([str(EXECUTABLE)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
