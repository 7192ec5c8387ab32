"""Reference vector search: SealedCore.top_match against numpy.

    PYTHONPATH=src .venv/bin/python bench/bench_vector_core.py

Seeded random bundles of N rows of d = 384 values. For each size the same
queries go through `top_match` and through the plain numpy version of the same
rules that the tests hold it to (tests/reference/vector_core.py);
both answers are checked to agree. Prints the median milliseconds per query
and numpy's time as a ratio of the core's (above 1: the core is faster).
"""

import json

import numpy as np

from velquora_tessaron_selfhost.core.vector_core import SealedCore

from timing import median_ms

import tests_on_path  # noqa: F401
from reference.vector_core import NumpyCore

DIMS = 384
QUERIES = 20


def bundle(rows, rng):
    vectors = rng.standard_normal((rows, DIMS)).astype(np.float32)
    return json.dumps({"embeddings": [
        {"v": vector.tolist(), "fam": f"family-{i % 7}", "w": 1.0, "cat": i}
        for i, vector in enumerate(vectors)]})


def main():
    rng = np.random.default_rng(20261212)
    print(f"{'rows x 384':<12}{'core ms':>10}{'numpy ms':>10}{'numpy/core':>12}")
    for rows in (1_000, 10_000, 50_000):
        text = bundle(rows, rng)
        core, reference = SealedCore(text), NumpyCore(text)
        queries = rng.standard_normal((QUERIES, DIMS)).astype(np.float32)
        for query in queries:
            ours, theirs = core.top_match(query), reference.top_match(query)
            assert ours["idx"] == theirs["idx"] and abs(ours["score"] - theirs["score"]) < 1e-5
        ours = median_ms(lambda: [core.top_match(q) for q in queries], 7) / QUERIES
        theirs = median_ms(lambda: [reference.top_match(q) for q in queries], 7) / QUERIES
        print(f"{rows:<12}{ours:>10.3f}{theirs:>10.3f}{theirs / ours:>12.2f}")


if __name__ == "__main__":
    main()
