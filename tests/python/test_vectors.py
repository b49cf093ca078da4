import math

import numpy as np
import pytest

import rozaradiz as rz


def f32(*values):
    return np.array(values, np.float32)


@pytest.mark.parametrize("call, expected", [
    (lambda: rz.vector_l2_squared(f32(1, 2), f32(4, 6)), 25.0),
    (lambda: rz.vector_inner_product(f32(1, 2), f32(4, 6)), 16.0),
    (lambda: rz.vector_distance(f32(1, 2), f32(4, 6), "inner"), -16.0),
    (lambda: rz.vector_distance(a=f32(1, 2), b=f32(4, 6), metric="INNER"), -16.0),
    (lambda: rz.vector_distance(f32(1, 2), f32(4, 6)), 25.0),
    (lambda: rz.vector_cosine(f32(3, 4), f32(3, 4)), 0.0),
    (lambda: rz.vector_cosine(f32(3, 4), f32(-3, -4)), 2.0),
    (lambda: rz.vector_cosine(f32(3, 4), f32(0, 0)), 1.0),
    (lambda: rz.vector_cosine(f32(), f32()), 1.0),
    (lambda: rz.vector_distance(f32(), f32(), "l2"), 0.0),
    (lambda: rz.vector_distance(f32(), f32(), "cos"), 1.0),
    (lambda: rz.vector_cosine(np.arange(5, dtype=np.float32)[1:2], np.arange(5, dtype=np.float32)[3:4]), 0.0),
])
def test_distances(call, expected):
    assert call() == expected


def test_signed_zeros_of_empty_vectors():
    assert math.copysign(1, rz.vector_inner_product(f32(), f32())) == -1
    assert math.copysign(1, rz.vector_distance(f32(), f32(), "dot")) == 1


@pytest.mark.parametrize("call, error, message", [
    (lambda: rz.vector_distance(f32(1), f32(1, 2), "manhattan"), ValueError, "unknown metric 'manhattan' (l2|inner|cosine)"),
    (lambda: rz.vector_l2_squared(np.arange(6, dtype=np.float32)[::2], f32(1, 2, 3)), ValueError, "a must be C-contiguous"),
    (lambda: rz.vector_l2_squared(f32(1, 2, 3)[::-1], f32(1, 2, 3)), ValueError, "a must be C-contiguous"),
    (lambda: rz.vector_l2_squared(f32(np.nan), np.arange(4, dtype=np.float32)[::2]), ValueError,
     "a contains non-finite values (NaN or inf)"),
    (lambda: rz.vector_l2_squared(f32(1), f32(np.nan)), ValueError, "b contains non-finite values (NaN or inf)"),
    (lambda: rz.vector_l2_squared(f32(1, 2, 3), f32(1, 2, 3, 4)), ValueError, "length mismatch: 3 vs 4"),
    (lambda: rz.vector_l2_squared(np.array([1.0]), f32(1)), TypeError, "'ndarray' object"),
    (lambda: rz.vector_l2_squared(f32(1), [1.0]), TypeError, "'list' object"),
    (lambda: rz.vector_normalize(np.zeros((1, 2), np.float32)), TypeError, "'ndarray' object"),
    (lambda: rz.vector_distance(f32(1), f32(1), None), TypeError, "'None' is not an instance of 'str'"),
])
def test_vector_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(message)


def test_normalize_returns_a_new_owned_array():
    v = f32(3, 4)
    out = rz.vector_normalize(v)
    assert out.dtype == np.float32 and out.tolist() == [np.float32(0.6), np.float32(0.8)]
    assert v.tolist() == [3.0, 4.0] and out.base is not None
    assert rz.vector_normalize(f32(0, 0)).tolist() == [0.0, 0.0]
    assert rz.vector_normalize(f32()).shape == (0,)
    out[0] = 1.0  # the array owns writable memory of its own
    del v


def index(n=3, dim=4, **kwargs):
    rng = np.random.default_rng(7)
    return rz.VectorIndex(rng.random((n, dim), dtype=np.float32), np.arange(1, n + 1, dtype=np.int64), **kwargs)


def test_vector_index_basics():
    vi = index()
    assert (len(vi), vi.dim, vi.metric) == (3, 4, "l2") and repr(vi) == "VectorIndex(len=3, dim=4, metric=l2)"
    assert index(metric="COS").metric == "cosine" and index(metric="ip").metric == "inner"
    ids, distances = vi.search(np.ones(4, np.float32), k=10)
    assert ids.dtype == np.uint64 and distances.dtype == np.float32 and len(ids) == len(distances) == 3
    assert list(distances) == sorted(distances)
    rows = np.eye(4, dtype=np.float32)
    exact = rz.VectorIndex(rows, np.array([-1, 5, 6, 7]))
    ids, distances = exact.search(rows[0], 1)
    assert ids.tolist() == [2**64 - 1] and distances.tolist() == [0.0]
    # A negative id comes back as its unsigned value, as the docstrings say; the signed view gives it back.
    ids, _ = rz.VectorIndex(np.eye(2, dtype=np.float32), np.array([-5, 2], np.int64)).search(rows[0, :2], k=2)
    assert ids.tolist() == [2**64 - 5, 2] and ids.astype(np.int64).tolist() == [-5, 2]
    assert "unsigned" in rz.VectorIndex.__doc__ and "astype(np.int64)" in rz.VectorIndex.search.__doc__
    strided = rz.VectorIndex(np.ascontiguousarray(rows.T)[:, ::1].T, np.array([1, 2, 3, 4]))
    assert len(strided) == 4


@pytest.mark.parametrize("vectors, ids, kwargs, error, message", [
    (np.zeros((0, 4), np.float32), np.zeros(0, np.int64), {}, ValueError, "vectors must have at least one row"),
    (np.zeros((2, 0), np.float32), np.arange(2), {}, ValueError, "dim 0 out of range (1..=65535)"),
    (np.zeros((2, 65536), np.float32), np.arange(2), {}, ValueError, "dim 65536 out of range (1..=65535)"),
    (np.zeros((3, 2), np.float32), np.arange(2), {}, ValueError, "ids length 2 != 3 vector rows"),
    (np.full((2, 2), np.inf, np.float32), np.arange(2), {}, ValueError, "vectors contains non-finite values (NaN or inf)"),
    (np.zeros((2, 2), np.float32), np.arange(2), dict(attrs=np.zeros((3, 1), np.uint32)), ValueError,
     "attrs rows must match vectors rows"),
    (np.zeros((2, 2), np.float32), np.array([1, 1]), {}, rz.DataError, "ANN build contains duplicate row_id 1"),
    (np.zeros((2, 2), np.float32), np.arange(2, dtype=np.uint64), {}, TypeError, "'ndarray' object"),
    (np.zeros((2, 2), np.float32), np.arange(2, dtype=np.float64), {}, TypeError, "'ndarray' object"),
    (np.zeros((2, 2), np.float32), np.arange(2), dict(metric="hamming"), ValueError, "unknown metric 'hamming'"),
])
def test_vector_index_refusals(vectors, ids, kwargs, error, message):
    with pytest.raises(error) as info:
        rz.VectorIndex(vectors, ids, **kwargs)
    assert str(info.value).startswith(message)


def test_search_refusals():
    vi = index()
    cases = [
        (lambda: vi.search(np.ones(8, np.float32)[::2]), ValueError, "query must be C-contiguous"),
        (lambda: vi.search(f32(1, 2, 3)), ValueError, "query dim 3 != index dim 4"),
        (lambda: vi.search(np.ones(4, np.float32), -1), ValueError, "k must not be negative, got -1"),
        (lambda: vi.search(np.ones(4, np.float32), ef=-1), ValueError, "ef must not be negative, got -1"),
        (lambda: vi.search(np.ones(4, np.float32), 2**64), OverflowError, ""),
        (lambda: vi.search(np.ones(4, np.float32), filter=rz.Filter.eq(0, 1)), ValueError,
         "invalid input: attribute index 0 is out of range for 0 attributes"),
        (lambda: vi.search(np.ones(4, np.float32), filter=3), TypeError, "'int' object is not an instance of 'Filter'"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value).startswith(message)


def test_filters():
    assert rz.Filter((( 0, [3, 1, 3]), (0, [1, 2]))).strength() == 1
    assert rz.Filter().strength() == 0 and rz.Filter(None).strength() == 0
    assert rz.Filter.eq(2, 7).strength() == 1 and rz.Filter.eq(attr=2, val=7).strength() == 1
    rows = np.eye(4, dtype=np.float32)
    attrs = np.array([[0], [1], [1], [2]], np.uint32)
    vi = rz.VectorIndex(rows, np.array([10, 11, 12, 13]), attrs=attrs)
    ids, _ = vi.search(rows[0], 4, filter=rz.Filter([(0, [1])]))
    assert sorted(ids.tolist()) == [11, 12]
    ids, _ = vi.search(rows[0], 4, filter=rz.Filter([(0, [1, 2]), (0, [2])]))
    assert ids.tolist() == [13]
    for bad, error in [("ab", TypeError), ([(0, [1], 2)], TypeError), ([(0, [-1])], OverflowError), ([(0, [2**32])], OverflowError)]:
        with pytest.raises(error) as info:
            rz.Filter(bad)
        assert info.value.__notes__ == ["while processing 'constraints'"]


def test_cosine_vectors_of_zeros_have_no_distance_and_rank_last():
    # Rows 3 and 6 are zeros: no direction, no distance (NaN), after every real hit by id, as SQL ranks a NULL
    # distance; a query of zeros has no distance to any row.
    rows = np.array([[1, 0], [0, 1], [0, 0], [-1, 0], [1, 1], [0, 0]], np.float32)
    attrs = np.array([[0], [1], [0], [1], [0], [1]], np.uint32)
    vi = rz.VectorIndex(rows, np.array([1, 2, 3, 4, 5, 6]), "cosine", attrs=attrs)
    cases = [
        (np.array([1, 0], np.float32), 6, None, [1, 5, 2, 4, 3, 6], 4),
        (np.array([1, 0], np.float32), 2, None, [1, 5], 2),
        (np.array([1, 0], np.float32), 3, rz.Filter.eq(0, 1), [2, 4, 6], 2),
        (np.array([0, 0], np.float32), 4, None, [1, 2, 3, 4], 0),
        (np.array([0, 0], np.float32), 2, rz.Filter.eq(0, 0), [1, 3], 0),
    ]
    for query, k, where, want, real in cases:
        ids, distances = vi.search(query, k, filter=where) if where else vi.search(query, k)
        assert ids.tolist() == want
        assert not np.isnan(distances[:real]).any() and np.isnan(distances[real:]).all()
    # Under l2 a vector of zeros has its distance.
    ids, distances = rz.VectorIndex(rows, np.arange(1, 7), "l2").search(np.array([0, 0], np.float32), 2)
    assert ids.tolist() == [3, 6] and distances.tolist() == [0.0, 0.0]
