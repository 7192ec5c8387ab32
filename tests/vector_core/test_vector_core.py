"""The reference vector core: bundle parsing, row normalisation, best-row search."""

import json
import math
import threading

import numpy as np
import pytest

from velquora_tessaron_selfhost.core.vector_core import SealedCore, _normalize

from reference.vector_core import NumpyCore


def bundle(*vectors, **extra):
    entries = [{"v": list(v), "fam": f"f{i}", "w": i, "cat": f"c{i}"} for i, v in enumerate(vectors)]
    return json.dumps({"embeddings": entries, **extra})


@pytest.mark.parametrize(
    "vectors, query, idx, score",
    [
        ([[1, 0], [0, 1]], [0, 5], 1, 1.0),
        ([[1, 0], [3, 0], [0, 1]], [2, 0], 0, 1.0),          # identical unit rows: lowest wins
        ([[0, 1], [1, 1], [1, 1]], [1, 1], 1, 1.0),
        ([[1, 2, 3]], [-2, -4, -6], 0, -1.0),                # one row, negative factor
        ([[1, 0], [0, 1]], [0, 0], 0, 0.0),                  # all-zero query: every score 0
        ([[0, 0], [-1, 0]], [1, 0], 0, 0.0),                 # a zero row scores 0
        ([[0.1, 0.2], [0.2, 0.1]], [1e-30, 2e-30], 0, 1.0),  # tiny query still a unit vector
        ([[1, 0], [0, 1]], [3e38, 3e38], 0, math.sqrt(0.5)),  # huge query does not overflow
        ([[7.5e-23]], [1.0], 0, 1.0),                        # float32 square is subnormal
        ([[1e-23, 0], [0.6, 0.8]], [1, 0], 0, 1.0),          # float32 square is 0
        ([[-1e-45, 0], [0, 1]], [-1, 0], 0, 1.0),            # the smallest float32 still scaled
        ([[2e19]], [1.0], 0, 1.0),                           # float32 square overflows
        ([[0.6, 0.8], [3e38, -3e38]], [1, -1], 1, 1.0),      # the largest float32s still scaled
    ],
)
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # numpy's, for the huge rows
def test_best_row_table(vectors, query, idx, score):
    match = SealedCore(bundle(*vectors)).top_match(query)
    assert list(match) == ["score", "family", "weight", "opaque", "idx"]
    assert match["idx"] == idx and (match["family"], match["weight"], match["opaque"]) == (
        f"f{idx}", idx, f"c{idx}")
    assert type(match["score"]) is float and match["score"] == pytest.approx(score, abs=1e-6)


def test_fields_labels_and_patterns_are_kept_as_parsed():
    text = json.dumps({"embeddings": [
        {"v": [1, 0], "fam": "jailbreak", "w": 3, "cat": {"k": [1]}, "extra": "ignored"},
        {"v": [0, 1], "fam": None, "w": "0.5", "cat": 7},
    ], "patterns": [{"p": "x"}]})
    for document in (text, text.encode()):
        core = SealedCore(document)
        assert len(core) == 2
        assert core.families == ["jailbreak", None]
        assert core.weights == [3, "0.5"] and type(core.weights[0]) is int
        assert core.opaque == [{"k": [1]}, 7] and core.patterns == [{"p": "x"}]
    first, second = SealedCore(bundle([1])), SealedCore(bundle([1]))
    assert first.patterns == {} and first.patterns is not second.patterns


def test_vectors_are_numpys_unit_rows_and_read_only():
    rows = [[0.1, 0.2, 0.3], [16777217, 1, 0], [0, 0, 0], [1e-8, 3e-8, -2e-8]]
    core = SealedCore(bundle(*rows))
    assert core.vectors.dtype == np.float32 and core.vectors.shape == (4, 3)
    assert np.array_equal(core.vectors, NumpyCore(bundle(*rows)).vectors)
    with pytest.raises(ValueError):
        core.vectors[0, 0] = 5.0
    with pytest.raises(ValueError):
        core.vectors.setflags(write=True)
    for name in ["vectors", "families", "weights", "opaque", "patterns"]:
        with pytest.raises(AttributeError):
            setattr(core, name, None)


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
def test_normalize_keeps_numpys_rows_for_infinities_and_nans():
    mat = np.array([[np.inf, 1], [np.nan, 0], [2e19, 0], [-np.inf, 3e38]], dtype=np.float32)
    with np.errstate(invalid="ignore", over="ignore"):
        plain = mat / np.linalg.norm(mat, axis=1, keepdims=True)
        unit = _normalize(mat)
    assert np.array_equal(unit[[0, 1, 3]], plain[[0, 1, 3]], equal_nan=True)
    assert unit[2].tolist() == [1.0, 0.0]


def test_normalize_keeps_shape_and_type_and_leaves_its_input():
    for dtype in (np.float32, np.float64):
        mat = np.array([[3, 4], [0, 0], [-1, 0]], dtype=dtype)
        before = mat.copy()
        unit = _normalize(mat)
        assert unit.dtype == dtype and unit.shape == (3, 2)
        assert np.array_equal(unit, np.array([[0.6, 0.8], [0, 0], [-1, 0]], dtype=dtype))
        assert np.array_equal(mat, before)
    with pytest.raises(ValueError):
        _normalize(np.array([], dtype=np.float32))
    with pytest.raises(TypeError, match="NoneType"):  # numpy's own refusal, as in a host def
        _normalize(None)


@pytest.mark.parametrize("rows, dims", [(1, 1), (7, 3), (300, 384),
                                        pytest.param(3000, 384, marks=pytest.mark.slow)])
def test_agrees_with_numpy_on_random_bundles(rows, dims):
    rng = np.random.default_rng(rows * 1000 + dims)
    vectors = rng.standard_normal((rows, dims)).astype(np.float32)
    vectors[rng.random(rows) < 0.05] = 0.0
    text = bundle(*vectors.tolist())
    core, reference = SealedCore(text), NumpyCore(text)
    assert np.array_equal(core.vectors, reference.vectors)
    for query in rng.standard_normal((40, dims)).astype(np.float32):
        match = core.top_match(query)
        scores = reference.scores(query)
        best = int(np.argmax(scores))
        assert match["score"] == pytest.approx(float(scores[best]), abs=1e-5)
        if match["idx"] != best:  # only a near tie may go either way
            assert scores[match["idx"]] == pytest.approx(scores[best], abs=1e-5)


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
def test_rows_too_small_or_large_for_float32_squares_are_scaled_in_double_and_others_stay_numpys():
    rng = np.random.default_rng(29)
    scales = 10.0 ** rng.uniform(-46, 37.5, size=(600, 1))
    vectors = (rng.standard_normal((600, 24)) * scales).astype(np.float32)
    vectors[::97] = 0.0
    core = SealedCore(bundle(*vectors.tolist()))
    norms = np.linalg.norm(vectors, axis=1, keepdims=True)
    small = norms[:, 0] < 2.0 ** -63   # the float32 squared length is below the smallest normal
    large = np.isinf(norms[:, 0])      # or above the largest
    off = small | large
    assert 100 < small.sum() < 300 and 100 < large.sum() < 300
    plain = NumpyCore(bundle(*vectors.tolist())).vectors
    assert np.array_equal(core.vectors[~off].view(np.uint32), plain[~off].view(np.uint32))
    wide = vectors[off].astype(np.float64)
    wide_norms = np.linalg.norm(wide, axis=1, keepdims=True)
    wide_norms[wide_norms == 0] = 1.0
    expected = (wide / wide_norms).astype(np.float32)
    assert np.array_equal(core.vectors[off].view(np.uint32), expected.view(np.uint32))
    assert np.array_equal(_normalize(vectors).view(np.uint32), core.vectors.view(np.uint32))

    lengths = np.linalg.norm(core.vectors.astype(np.float64), axis=1)
    assert np.all((lengths == 0) | (np.abs(lengths - 1) < 1e-6))
    assert (lengths == 0).sum() == (~vectors.any(axis=1)).sum()
    for row in np.flatnonzero(off & vectors.any(axis=1))[::5]:
        assert core.top_match(vectors[row])["score"] == pytest.approx(1.0, abs=1e-6)
    for query in rng.standard_normal((40, 24)):
        assert -1 - 1e-6 <= core.top_match(query)["score"] <= 1 + 1e-6


@pytest.mark.slow
def test_ties_go_to_the_first_row_across_a_large_table():
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((4000, 384)).astype(np.float32)
    target = vectors[1234].copy()
    for row in (1234, 2500, 3999):
        vectors[row] = target
    core = SealedCore(bundle(*vectors.tolist()))
    assert core.top_match(target * 3)["idx"] == 1234


@pytest.mark.slow
def test_many_threads_search_one_core():
    rng = np.random.default_rng(11)
    core = SealedCore(bundle(*rng.standard_normal((2000, 64)).tolist()))
    queries = rng.standard_normal((50, 64))
    expected = [core.top_match(q) for q in queries]
    answers = {}

    def search(worker):
        answers[worker] = [core.top_match(q) for q in queries]

    threads = [threading.Thread(target=search, args=(n,)) for n in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(answer == expected for answer in answers.values())


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("bad, row", [("NaN", 1), ("Infinity", 2), ("-Infinity", 0), ("1e39", 2)])
def test_a_row_with_a_non_finite_value_is_refused(bad, row):
    vectors = [[1.0, 0.0], [0.0, 1.0], [0.5, 0.5]]
    entries = json.loads(bundle(*vectors))["embeddings"]
    text = json.dumps({"embeddings": entries})
    text = text.replace(json.dumps(entries[row]["v"]), f"[{bad}, 0.5]", 1)
    # Built the plain way, the poisoned row wins (or poisons) the match.
    poisoned = NumpyCore(text).scores([1.0, 1.0])
    assert int(np.argmax(poisoned)) == row or np.isnan(poisoned).any()
    with pytest.raises(ValueError, match=f"^embeddings row {row}: .*not a finite"):
        SealedCore(text)


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("not json", json.JSONDecodeError, None),
        ('{"patterns": {}}', KeyError, "embeddings"),
        ('{"embeddings": []}', ValueError, None),  # a core never has zero rows
        ('{"embeddings": [{"fam": 1, "w": 1, "cat": 1}]}', KeyError, "'v'"),
        ('{"embeddings": [{"v": [1], "w": 1}, {"v": [2]}]}', KeyError, "'fam'"),
        ('{"embeddings": [{"v": [1], "fam": 1, "cat": 1}]}', KeyError, "'w'"),
        ('{"embeddings": [{"v": [1], "fam": 1, "w": 1}]}', KeyError, "'cat'"),
        ('{"embeddings": [[1, 2]]}', TypeError, None),
        ('{"embeddings": [{"v": [1, 2], "fam": 1, "w": 1, "cat": 1},'
         ' {"v": [1], "fam": 1, "w": 1, "cat": 1}]}', ValueError, None),
        ('{"embeddings": [{"v": ["a"], "fam": 1, "w": 1, "cat": 1}]}', ValueError, None),
        ('{"embeddings": [{"v": [[1], [2]], "fam": 1, "w": 1, "cat": 1}]}', ValueError, None),
        ('[1, 2]', TypeError, None),
        (None, TypeError, "must be str, bytes or bytearray, not NoneType"),  # json.loads decides, as in a host def
    ],
)
def test_bad_bundles_raise_the_hosts_errors(text, error, message):
    with pytest.raises(error, match=message):
        SealedCore(text)


@pytest.mark.parametrize("query", [[1.0], [1.0, 2.0, 3.0], [[1.0, 2.0]], 5.0, ["a", "b"], None])
def test_bad_queries_raise_value_error(query):
    with pytest.raises(ValueError):
        SealedCore(bundle([1, 0], [0, 1])).top_match(query)


def test_a_query_array_is_not_modified():
    query = np.array([3.0, 4.0])
    SealedCore(bundle([1, 0])).top_match(query)
    assert query.tolist() == [3.0, 4.0]


def test_a_reference_cycle_through_a_core_is_collected(cycle_is_collected):
    def close_cycle(core, marker):
        core.patterns["core"] = core
        core.patterns["sentinel"] = marker

    assert cycle_is_collected(lambda: SealedCore(bundle([1, 0])), close_cycle)


def test_a_core_takes_attributes_and_a_cycle_through_them_is_collected(cycle_is_collected):
    def close_cycle(core, marker):
        core.itself = core
        core.sentinel = marker
        assert core.sentinel is marker

    assert cycle_is_collected(lambda: SealedCore(bundle([1, 0])), close_cycle)


@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized instance")
@pytest.mark.parametrize("use", [
    lambda core: core.vectors, lambda core: core.families, lambda core: core.weights,
    lambda core: core.opaque, lambda core: core.patterns, len, lambda core: core.top_match([1.0, 0.0]),
])
def test_a_core_made_by_new_alone_is_refused(use):
    with pytest.raises(TypeError):
        use(SealedCore.__new__(SealedCore))


def test_the_module_needs_numpy(run_python):
    done = run_python("import sys; sys.modules['numpy'] = None\n"
                      "import velquora_tessaron_selfhost.core.vector_core\n")
    assert done.returncode != 0 and "numpy" in done.stderr
