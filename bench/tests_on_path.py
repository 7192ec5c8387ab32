"""Puts tests/ on the import path, for the plain-Python references in
tests/reference/ and the samples the tests share: a benchmark imports it
before them."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
