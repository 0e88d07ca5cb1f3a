"""The polyline functions of ostrel_trazel.geometry, against NumPy and Shapely references."""
import math
import warnings

import numpy as np
import pytest
from shapely.geometry import LinearRing, LineString, MultiLineString, Point, box

from ostrel_trazel import geometry as g

NAN, INF = float("nan"), float("inf")
EMPTY = np.zeros((0, 2))
ONE = np.array([[2.0, 3.0]])
L_SHAPE = np.array([[0.0, 0.0], [3.0, 0.0], [3.0, 4.0]])
REPEATS = np.array([[0.0, 0.0], [0.0, 0.0], [4.0, 0.0], [4.0, 0.0], [4.0, 0.0]])
WITH_NAN = np.array([[0.0, 0.0], [NAN, 1.0], [2.0, 0.0]])
WITH_INF = np.array([[0.0, 0.0], [INF, 1.0], [2.0, 0.0]])


def random_line(rng, n=12, scale=50.0):
    return np.cumsum(rng.normal(size=(n, 2)) * scale, axis=0)


# ------------------------------------------------------------ references

def seg_lengths(p):
    return np.linalg.norm(np.diff(p, axis=0), axis=1)


def resample_ref(p, n):
    cum = np.concatenate([[0.0], np.cumsum(seg_lengths(p))])
    t = np.linspace(0.0, cum[-1], n)
    return np.stack([np.interp(t, cum, p[:, 0]), np.interp(t, cum, p[:, 1])], axis=1)


def chamfer_ref(a, b, n):
    sa, sb = resample_ref(a, n), resample_ref(b, n)
    d = np.linalg.norm(sa[:, None, :] - sb[None, :, :], axis=2)
    return 0.5 * (d.min(axis=1).mean() + d.min(axis=0).mean())


def frechet_ref(a, b):
    d = np.linalg.norm(a[:, None, :] - b[None, :, :], axis=2)
    ca = np.full(d.shape, np.inf)
    for i in range(d.shape[0]):
        for j in range(d.shape[1]):
            if i == 0 and j == 0:
                reach = 0.0
            else:
                reach = min(ca[i - 1, j] if i else np.inf, ca[i, j - 1] if j else np.inf,
                            ca[i - 1, j - 1] if i and j else np.inf)
            ca[i, j] = max(reach, d[i, j])
    return ca[-1, -1]


# ------------------------------------------------------------ as_points

@pytest.mark.parametrize("x, expected", [
    ([[1, 2], [3, 4]], [[1.0, 2.0], [3.0, 4.0]]),
    (np.arange(6, dtype=np.int32).reshape(3, 2), [[0, 1], [2, 3], [4, 5]]),
    ([(1, 2, 9), (3, 4, 9)], [[1, 2], [3, 4]]),   # Z dropped
    ((5.0, 6.0), [[5.0, 6.0]]),                  # a flat pair is one vertex
    ([], np.zeros((0, 2))),
    (np.zeros((0, 2), np.float32), np.zeros((0, 2))),
    (np.asfortranarray([[1.0, 2.0], [3.0, 4.0]]), [[1, 2], [3, 4]]),
    (np.arange(8.0).reshape(4, 2)[::2], [[0, 1], [4, 5]]),
])
def test_as_points_normalises_to_new_float64_rows(x, expected):
    out = g.as_points(x)
    assert out.dtype == np.float64 and out.ndim == 2 and out.shape[1] == 2
    np.testing.assert_array_equal(out, np.asarray(expected, float).reshape(-1, 2))


def test_functions_never_return_the_callers_array():
    p = L_SHAPE.copy()
    outs = [g.as_points(p), g.dedupe(p), g.simplify(p, 0.0), g.canonicalize(p), g.straighten(p[:2]),
            g.transform_points(p, np.eye(3))]
    for out in outs:
        assert not np.shares_memory(out, p)
        out[...] = -1
    np.testing.assert_array_equal(p, L_SHAPE)


@pytest.mark.parametrize("x", [np.zeros((3, 1)), np.zeros((2, 2, 2)), [1.0, 2.0, 3.0], 5.0, None])
def test_as_points_refuses_non_vertex_shapes(x):
    with pytest.raises(ValueError, match=r"points must be \(N, 2\), got \("):
        g.as_points(x)


def test_as_points_refuses_text_and_ragged_input():
    with pytest.raises(ValueError):
        g.as_points([[1, 2], [3]])
    with pytest.raises(ValueError):
        g.as_points([["a", "b"]])


# ------------------------------------------------------------ lengths

@pytest.mark.parametrize("p, length, cumulative", [
    (EMPTY, 0.0, []),
    (ONE, 0.0, [0.0]),
    (L_SHAPE, 7.0, [0.0, 3.0, 7.0]),
    (REPEATS, 4.0, [0.0, 0.0, 4.0, 4.0, 4.0]),
])
def test_arc_and_cumulative_length(p, length, cumulative):
    assert g.arc_length(p) == length and isinstance(g.arc_length(p), float)
    np.testing.assert_array_equal(g.cumulative_length(p), cumulative)


def test_lengths_agree_with_numpy(rng):
    p = random_line(rng, 40)
    assert g.arc_length(p) == pytest.approx(seg_lengths(p).sum(), rel=1e-12)
    np.testing.assert_allclose(g.cumulative_length(p), np.concatenate([[0], np.cumsum(seg_lengths(p))]),
                               rtol=1e-12)


def test_lengths_carry_nan_and_inf():
    assert np.isnan(g.arc_length(WITH_NAN)) and g.arc_length(WITH_INF) == INF
    c = g.cumulative_length(WITH_NAN)
    assert c[0] == 0.0 and np.isnan(c[1:]).all()


@pytest.mark.parametrize("s, expected", [
    (-1.0, [0, 0]), (0.0, [0, 0]), (1.5, [1.5, 0]), (3.0, [3, 0]), (5.0, [3, 2]), (7.0, [3, 4]), (99.0, [3, 4]),
])
def test_point_at_arclength_clamps_and_interpolates(s, expected):
    out = g.point_at_arclength(L_SHAPE, s)
    assert out.shape == (2,) and out.dtype == np.float64
    np.testing.assert_allclose(out, expected, atol=1e-12)


def test_point_at_arclength_degenerate_lines():
    np.testing.assert_array_equal(g.point_at_arclength(ONE, 5.0), ONE[0])
    np.testing.assert_array_equal(g.point_at_arclength(REPEATS, 2.0), [2.0, 0.0])
    assert np.isnan(g.point_at_arclength(L_SHAPE, NAN)).all()
    assert np.isnan(g.point_at_arclength(WITH_NAN, 1.0)).all()
    np.testing.assert_array_equal(g.point_at_arclength(WITH_NAN, 0.0), [0, 0])
    with pytest.raises(ValueError, match="point_at_arclength: the line has no vertex"):
        g.point_at_arclength(EMPTY, 0.0)


# ------------------------------------------------------------ resampling

@pytest.mark.parametrize("n", [2, 3, 7, 100])
def test_resample_dense_matches_numpy_interp(rng, n):
    p = random_line(rng)
    out = g.resample_dense(p, n)
    assert out.shape == (n, 2) and out.dtype == np.float64
    np.testing.assert_allclose(out, resample_ref(p, n), rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(out[[0, -1]], p[[0, -1]])   # ends exact
    spacing = seg_lengths(out)
    assert spacing.max() <= g.arc_length(p) / (n - 1) + 1e-9


@pytest.mark.parametrize("p, n, expected", [
    (ONE, 4, np.repeat(ONE, 4, axis=0)),
    (np.array([[1.0, 1.0], [1.0, 1.0]]), 3, np.ones((3, 2))),
    (L_SHAPE, 1, L_SHAPE[:1]),
    (REPEATS, 5, [[0, 0], [1, 0], [2, 0], [3, 0], [4, 0]]),
])
def test_resample_dense_degenerate_lines(p, n, expected):
    np.testing.assert_allclose(g.resample_dense(p, n), expected)


def test_resample_dense_of_non_finite_line_keeps_ends_and_marks_the_rest():
    out = g.resample_dense(WITH_INF, 4)
    np.testing.assert_array_equal(out[[0, -1]], WITH_INF[[0, -1]])
    assert np.isnan(out[1:-1]).all()


@pytest.mark.parametrize("n", [0, -3, 0.9])
def test_resample_dense_refuses_counts_below_one(n):
    with pytest.raises(ValueError, match="resample_dense: n must be >= 1, got "):
        g.resample_dense(L_SHAPE, n)


def test_resample_dense_argument_errors():
    with pytest.raises(ValueError, match="the line has no vertex"):
        g.resample_dense(EMPTY, 3)
    with pytest.raises(TypeError, match="n must be a real number, got str"):
        g.resample_dense(L_SHAPE, "3")
    with pytest.raises(OverflowError):
        g.resample_dense(L_SHAPE, INF)
    assert g.resample_dense(L_SHAPE, 4.7).shape == (4, 2)   # truncated


# ------------------------------------------------------------ shape functions

@pytest.mark.parametrize("p, expected", [
    (EMPTY, EMPTY),
    (ONE, ONE),
    (REPEATS, [[0, 0], [4, 0]]),
    ([[1, 1], [2, 2], [1, 1]], [[1, 1], [2, 2], [1, 1]]),        # only consecutive repeats go
    ([[0, 0], [0, 0]], [[0, 0]]),
    (WITH_NAN, WITH_NAN),
])
def test_dedupe(p, expected):
    np.testing.assert_array_equal(g.dedupe(p), np.asarray(expected, float).reshape(-1, 2))


@pytest.mark.parametrize("p, expected", [
    (ONE, (2.0, 3.0, 2.0, 3.0)),
    (L_SHAPE, (0.0, 0.0, 3.0, 4.0)),
    (WITH_NAN, (0.0, 0.0, 2.0, 1.0)),
    (WITH_INF, (0.0, 0.0, INF, 1.0)),
])
def test_bbox(p, expected):
    out = g.bbox(p)
    assert isinstance(out, tuple) and out == expected


def test_bbox_without_numbers():
    assert np.isnan(g.bbox([[NAN, NAN]])).all()
    with pytest.raises(ValueError, match="bbox: the line has no vertex"):
        g.bbox(EMPTY)


@pytest.mark.parametrize("p, expected", [
    ([[5, 0], [0, 0]], [[0, 0], [5, 0]]),
    ([[0, 0], [5, 0]], [[0, 0], [5, 0]]),
    ([[1, 5], [9, 9], [1, 2]], [[1, 2], [9, 9], [1, 5]]),        # x tie: smaller y first
    ([[1, 2], [1, 2]], [[1, 2], [1, 2]]),
    (ONE, ONE),
    (EMPTY, EMPTY),
    ([[NAN, 0], [0, 0]], [[NAN, 0], [0, 0]]),
])
def test_canonicalize(p, expected):
    np.testing.assert_array_equal(g.canonicalize(p), np.asarray(expected, float).reshape(-1, 2))


def test_simplify_matches_shapely_douglas_peucker(rng):
    for _ in range(20):
        p = random_line(rng, 30, 10.0)
        eps = float(rng.uniform(1, 20))
        ref = np.asarray(LineString(p).simplify(eps, preserve_topology=False).coords)
        np.testing.assert_array_equal(g.simplify(p, eps), ref)


@pytest.mark.parametrize("p, eps, expected", [
    (L_SHAPE, 0.0, L_SHAPE),
    (L_SHAPE, -1.0, L_SHAPE),
    (L_SHAPE, NAN, L_SHAPE),
    (L_SHAPE, 10.0, L_SHAPE[[0, 2]]),
    (L_SHAPE[:2], 10.0, L_SHAPE[:2]),
    (ONE, 1.0, ONE),
    (EMPTY, 1.0, EMPTY),
    ([[0, 0], [1, 0.1], [2, 0], [3, 5], [4, 0]], 0.5, [[0, 0], [2, 0], [3, 5], [4, 0]]),
    ([[0, 0], [5, 0], [0, 0]], 1.0, [[0, 0], [5, 0], [0, 0]]),   # a closed loop keeps its far point
])
def test_simplify_cases(p, eps, expected):
    np.testing.assert_array_equal(g.simplify(p, eps), np.asarray(expected, float).reshape(-1, 2))


def test_straighten_spans_the_total_least_squares_line(rng):
    t = np.sort(rng.uniform(0, 100, 30))
    p = np.stack([t, 0.5 * t + 3], axis=1) + rng.normal(scale=0.5, size=(30, 2))
    out = g.straighten(p)
    centred = p - p.mean(axis=0)
    axis = np.linalg.svd(centred)[2][0]
    proj = centred @ axis
    ends = p.mean(axis=0) + np.outer([proj.min(), proj.max()], axis)
    if np.linalg.norm(ends[1] - p[0]) < np.linalg.norm(ends[0] - p[0]):
        ends = ends[::-1]
    np.testing.assert_allclose(out, ends, atol=1e-9)
    np.testing.assert_allclose(g.straighten(p[::-1]), ends[::-1], atol=1e-9)


@pytest.mark.parametrize("p, expected", [
    ([[0, 0], [1, 1], [2, 2]], [[0, 0], [2, 2]]),
    ([[4, 0], [0, 0], [2, 0]], [[4, 0], [0, 0]]),               # extremes, not the end vertices
    ([[0, 0], [0, 3], [0, 1]], [[0, 0], [0, 3]]),
    ([[7, 7], [1, 1]], [[7, 7], [1, 1]]),                       # exact two-point line unchanged
    ([[1, 1], [1, 1], [1, 1]], [[1, 1], [1, 1]]),
    (ONE, ONE),
    (EMPTY, EMPTY),
])
def test_straighten_cases(p, expected):
    np.testing.assert_allclose(g.straighten(p), np.asarray(expected, float).reshape(-1, 2), atol=1e-12)


def test_straighten_with_nan_gives_nan_ends():
    out = g.straighten(WITH_NAN)
    assert out.shape == (2, 2) and np.isnan(out).all()


@pytest.mark.parametrize("M", [
    [[2, 0, 1], [0, 3, -1]],
    [[0.5, -1, 10], [1, 0.25, 20], [0, 0, 1]],
])
def test_transform_points_matches_homogeneous_product(rng, M):
    p = random_line(rng)
    M = np.asarray(M, float)
    ref = np.c_[p, np.ones(len(p))] @ M[:2].T
    np.testing.assert_allclose(g.transform_points(p, M), ref, rtol=1e-14)
    assert g.transform_points(EMPTY, M).shape == (0, 2)


@pytest.mark.parametrize("M", [np.eye(2), np.eye(4), np.zeros(6), np.zeros((3, 2))])
def test_transform_points_refuses_other_matrices(M):
    with pytest.raises(ValueError, match=r"transform_points: M must be 2x3 or 3x3, got \("):
        g.transform_points(L_SHAPE, M)


# ------------------------------------------------------------ distances

@pytest.mark.parametrize("n", [1, 2, 32, 100])
def test_chamfer_distance_matches_numpy(rng, n):
    a, b = random_line(rng), random_line(rng)
    assert g.chamfer_distance(a, b, n_samples=n) == pytest.approx(chamfer_ref(a, b, n), rel=1e-9)


def test_chamfer_distance_properties(rng):
    a, b = random_line(rng), random_line(rng)
    assert g.chamfer_distance(a, b) == pytest.approx(chamfer_ref(a, b, 100), rel=1e-9)   # default 100
    assert g.chamfer_distance(a, b) == pytest.approx(g.chamfer_distance(b, a[::-1]), rel=1e-9)
    assert g.chamfer_distance(a, a) == 0.0
    assert g.chamfer_distance(a, a + [3.0, 4.0], n_samples=10) == pytest.approx(5.0)


def test_endpoint_error_is_orientation_free():
    a = np.array([[0.0, 0.0], [10.0, 0.0]])
    b = np.array([[10.0, 3.0], [5.0, 5.0], [0.0, 4.0]])
    assert g.endpoint_error(a, b) == pytest.approx(3.5)
    assert g.endpoint_error(a[::-1], b) == g.endpoint_error(a, b[::-1]) == pytest.approx(3.5)
    assert g.endpoint_error(ONE, ONE) == 0.0


def test_frechet_matches_dynamic_programme_on_samples(rng):
    a, b = random_line(rng), random_line(rng)
    n = 20
    ref = min(frechet_ref(resample_ref(a, n), resample_ref(b, n)),
              frechet_ref(resample_ref(a, n), resample_ref(b, n)[::-1]))
    assert g.frechet_dir_invariant(a, b, n_samples=n) == pytest.approx(ref, rel=1e-9)
    assert g.frechet_dir_invariant(a, b[::-1], n_samples=n) == pytest.approx(ref, rel=1e-9)


def frechet_two_passes(a, b, n):
    """frechet_dir_invariant as two plain passes over the coupling table, with
    the comparisons in the order the native code has always made them, so
    that NaN distances (from infinite samples) settle the same way."""
    if len(a) == 0 or len(b) == 0:
        return INF
    sa, sb = g.resample_dense(a, n).tolist(), g.resample_dense(b, n).tolist()
    if np.isnan(sa).any() or np.isnan(sb).any():
        return NAN
    smaller = lambda x, y: y if y < x else x
    larger = lambda x, y: y if x < y else x

    def one_pass(bs):
        prev = cur = None
        for i, (ax, ay) in enumerate(sa):
            prev, cur = cur, [0.0] * n
            for j, (bx, by) in enumerate(bs):
                dx, dy = bx - ax, by - ay
                d = dx * dx + dy * dy
                if i == 0:
                    reach = d if j == 0 else cur[j - 1]
                else:
                    reach = prev[0] if j == 0 else smaller(smaller(prev[j], prev[j - 1]), cur[j - 1])
                cur[j] = larger(reach, d)
        return math.sqrt(cur[-1])

    return smaller(one_pass(sb), one_pass(sb[::-1]))


def frechet_cases():
    rng = np.random.default_rng(7)
    line = random_line(rng)
    cases = {
        "equal lines": (line, line, 33),
        "reversed copy": (line, line[::-1], 40),
        "one sample": (line, random_line(rng), 1),
        "two samples": (line, random_line(rng), 2),
        "single vertices": (ONE, ONE + 1.0, 5),
        "all one point": (np.zeros((3, 2)), np.ones((4, 2)), 6),
        "repeated vertices": (REPEATS, L_SHAPE, 9),
        "nan sample": (WITH_NAN, line, 8),
        "infinite end, two samples": (np.array([[0.0, 0.0], [INF, 1.0]]), line, 2),
        "infinite ends, one sample": (np.array([[INF, 0.0], [0.0, 1.0]]), np.array([[INF, 5.0]]), 1),
        "infinite ends both": (np.array([[INF, -INF], [1.0, 2.0]]), np.array([[INF, 3.0], [-INF, INF]]), 2),
        "overflowing distances": (np.array([[1e308, -1e308], [-1e308, 1e308]]), line, 2),
        "long": (random_line(rng, 60), random_line(rng, 80), 301),
    }
    for k in range(24):
        a, b = random_line(rng, int(rng.integers(1, 9))), random_line(rng, int(rng.integers(1, 9)))
        if k % 3 == 0:
            b = a + rng.normal(size=a.shape) * 0.5
        cases[f"random {k}"] = (a, b, int(rng.integers(1, 48)))
    return cases


FRECHET_CASES = frechet_cases()


@pytest.mark.parametrize("a, b, n", FRECHET_CASES.values(), ids=FRECHET_CASES.keys())
def test_frechet_is_bit_identical_to_two_plain_passes(a, b, n):
    for x, y in ((a, b), (a, b[::-1]), (b, a)):
        got = g.frechet_dir_invariant(x, y, n_samples=n)
        assert np.float64(got).tobytes() == np.float64(frechet_two_passes(x, y, n)).tobytes()


def test_frechet_examples():
    a = np.array([[0.0, 0.0], [10.0, 0.0]])
    assert g.frechet_dir_invariant(a, a[::-1] + [0, 2]) == pytest.approx(2.0)
    assert g.frechet_dir_invariant(a, a) == 0.0
    assert g.frechet_dir_invariant(a, ONE, n_samples=1) == pytest.approx(np.hypot(2, 3))


@pytest.mark.parametrize("fn", [g.chamfer_distance, g.endpoint_error, g.frechet_dir_invariant])
def test_distances_of_degenerate_lines(fn):
    assert fn(EMPTY, L_SHAPE) == INF and fn(L_SHAPE, EMPTY) == INF
    assert np.isnan(fn(WITH_NAN, L_SHAPE)) == (fn is not g.endpoint_error)
    assert fn(ONE, ONE) == 0.0
    assert isinstance(fn(L_SHAPE, L_SHAPE), float)


@pytest.mark.parametrize("fn", [g.chamfer_distance, g.frechet_dir_invariant])
def test_sample_count_errors(fn):
    with pytest.raises(ValueError, match=fn.__name__ + ": n_samples must be >= 1, got 0"):
        fn(L_SHAPE, L_SHAPE, n_samples=0)
    with pytest.raises(TypeError, match="n_samples must be a real number"):
        fn(L_SHAPE, L_SHAPE, n_samples=None)
    with pytest.raises(ValueError, match="n_samples must be >= 1"):
        fn(EMPTY, L_SHAPE, n_samples=-1)           # the count is checked before the lines


def test_coverage_against_shapely_buffer(rng):
    for _ in range(10):
        b = random_line(rng, 8, 20.0)
        a = b + rng.normal(scale=3.0, size=b.shape)
        tol = 4.0
        ref = LineString(a).intersection(LineString(b).buffer(tol)).length / LineString(a).length
        assert g.coverage(a, b, tol) == pytest.approx(ref, abs=0.05)


@pytest.mark.parametrize("a, b, tol, expected", [
    ([[0, 0], [10, 0]], [[0, 1], [10, 1]], 1.0, 1.0),             # inclusive tolerance
    ([[0, 0], [10, 0]], [[0, 1], [10, 1]], 0.99, 0.0),
    ([[0, 0], [10, 0]], [[0, 0], [5, 0]], 0.0, None),             # about half
    ([[0, 0], [10, 0]], EMPTY, 5.0, 0.0),
    (EMPTY, [[0, 0], [1, 0]], 5.0, 0.0),
    (ONE, ONE, 0.0, 1.0),
    ([[0, 0], [10, 0]], [[5, 0]], 100.0, 1.0),
    ([[0, 0], [10, 0]], [[0, 0], [10, 0]], NAN, 0.0),
    ([[0, 0], [10, 0]], [[0, 0], [10, 0]], -1.0, 0.0),
    (WITH_NAN, L_SHAPE, 1.0, None),
])
def test_coverage_cases(a, b, tol, expected):
    out = g.coverage(a, b, tol)
    assert isinstance(out, float) and 0.0 <= out <= 1.0
    if expected is not None:
        assert out == expected
    elif a is not WITH_NAN:
        assert out == pytest.approx(0.5, abs=0.05)


# ------------------------------------------------------------ clipping

def test_clip_to_box_matches_shapely_intersection(rng):
    frame = (0.0, 0.0, 100.0, 80.0)
    for _ in range(30):
        p = rng.uniform(-40, 140, size=(8, 2))
        parts = g.clip_to_box(p, *frame)
        ref = LineString(p).intersection(box(*frame)).length
        assert sum(g.arc_length(q) for q in parts) == pytest.approx(ref, rel=1e-9, abs=1e-9)
        inside = set(map(tuple, p[(p[:, 0] >= 0) & (p[:, 0] <= 100) & (p[:, 1] >= 0) & (p[:, 1] <= 80)]))
        kept = [tuple(v) for q in parts for v in q]
        assert inside <= set(kept)                    # kept vertices keep their exact coordinates
        for q in parts:
            assert len(q) >= 2 and q.dtype == np.float64
            assert (q[:, 0] >= 0).all() and (q[:, 0] <= 100).all() and (q[:, 1] >= 0).all() and (q[:, 1] <= 80).all()


@pytest.mark.parametrize("p, expected", [
    ([[1, 1], [5, 5]], [[[1, 1], [5, 5]]]),
    ([[-5, 5], [15, 5]], [[[0, 5], [10, 5]]]),
    ([[5, 5], [15, 5], [15, 6], [5, 6]], [[[5, 5], [10, 5]], [[10, 6], [5, 6]]]),
    ([[-5, -5], [20, 20]], [[[0, 0], [10, 10]]]),
    ([[-1, 11], [1, 9], [2, 9]], [[[0, 10], [1, 9], [2, 9]]]),
    ([[-5, 5], [0, 5], [-5, 6]], []),                         # touches the border in one point
    ([[10, 0], [10, 10]], [[[10, 0], [10, 10]]]),              # along the border
    ([[-5, 15], [15, -5]], [[[0, 10], [10, 0]]]),
    ([[20, 20], [30, 30]], []),
    ([[5, 5]], []),
    (EMPTY, []),
    ([[1, 1], [NAN, 2], [3, 3], [4, 4]], [[[3, 3], [4, 4]]]),   # a non-finite vertex breaks the line
    ([[1, 1], [2, 2], [INF, 2], [3, 3], [4, 4]], [[[1, 1], [2, 2]], [[3, 3], [4, 4]]]),
])
def test_clip_to_box_cases(p, expected):
    parts = g.clip_to_box(np.asarray(p, float).reshape(-1, 2), 0.0, 0.0, 10.0, 10.0)
    assert isinstance(parts, list) and len(parts) == len(expected)
    for got, want in zip(parts, expected):
        np.testing.assert_allclose(got, want, atol=1e-12)


@pytest.mark.parametrize("frame", [(10.0, 0.0, 0.0, 10.0), (0.0, NAN, 10.0, 10.0)])
def test_clip_to_empty_box_gives_nothing(frame):
    assert g.clip_to_box(L_SHAPE, *frame) == []


def test_clip_to_box_refuses_text_bounds():
    with pytest.raises(TypeError, match="x1 must be a real number, got str"):
        g.clip_to_box(L_SHAPE, 0, 0, "10", 10)


# ------------------------------------------------------------ Shapely lines

@pytest.mark.parametrize("geom, expected", [
    (LineString([(0, 0), (1, 2)]), [[[0, 0], [1, 2]]]),
    (LineString([(0, 0, 5), (1, 2, 6)]), [[[0, 0], [1, 2]]]),
    (LinearRing([(0, 0), (1, 0), (1, 1)]), [[[0, 0], [1, 0], [1, 1], [0, 0]]]),
    (MultiLineString([[(0, 0), (1, 1)], [(5, 5), (6, 6), (7, 5)]]), [[[0, 0], [1, 1]], [[5, 5], [6, 6], [7, 5]]]),
    (LineString(), []),                       # Shapely 1.8 makes this an empty collection
    (MultiLineString(), []),
    (MultiLineString([[(0, 0), (1, 1)]]), [[[0, 0], [1, 1]]]),
])
def test_explode_lines(geom, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        parts = g.explode_lines(geom)
    assert isinstance(parts, list) and len(parts) == len(expected)
    for got, want in zip(parts, expected):
        assert got.dtype == np.float64 and got.shape[1] == 2
        np.testing.assert_array_equal(got, np.asarray(want, float).reshape(-1, 2))


@pytest.mark.parametrize("geom, name", [(Point(0, 0), "Point"), (box(0, 0, 1, 1), "Polygon"), (None, "NoneType")])
def test_explode_lines_refuses_other_geometries(geom, name):
    with pytest.raises(TypeError, match="explode_lines needs a LineString, LinearRing or MultiLineString, got " + name):
        g.explode_lines(geom)


# ------------------------------------------------------------ robustness

FUNCTIONS = {
    "as_points": lambda p: g.as_points(p),
    "dedupe": lambda p: g.dedupe(p),
    "arc_length": lambda p: g.arc_length(p),
    "cumulative_length": lambda p: g.cumulative_length(p),
    "simplify": lambda p: g.simplify(p, 1.0),
    "straighten": lambda p: g.straighten(p),
    "canonicalize": lambda p: g.canonicalize(p),
    "transform_points": lambda p: g.transform_points(p, np.eye(3)),
    "coverage": lambda p: g.coverage(p, p, 1.0),
    "chamfer_distance": lambda p: g.chamfer_distance(p, p, n_samples=7),
    "endpoint_error": lambda p: g.endpoint_error(p, p),
    "frechet_dir_invariant": lambda p: g.frechet_dir_invariant(p, p, n_samples=7),
    "clip_to_box": lambda p: g.clip_to_box(p, 0.0, 0.0, 10.0, 10.0),
}
LINES = {"empty": EMPTY, "one": ONE, "repeats": REPEATS, "nan": WITH_NAN, "inf": WITH_INF,
         "all_nan": np.full((4, 2), NAN), "huge": np.array([[1e308, -1e308], [-1e308, 1e308], [0, 0]])}


@pytest.mark.parametrize("line", LINES.values(), ids=LINES.keys())
@pytest.mark.parametrize("fn", FUNCTIONS.values(), ids=FUNCTIONS.keys())
def test_every_function_survives_degenerate_lines(fn, line):
    before = line.copy()
    fn(line)
    np.testing.assert_array_equal(line, before)


def test_positional_calls_as_callers_make_them():
    a = np.array([[0.0, 0.0], [4.0, 0.0]])
    assert g.chamfer_distance(a, a, 5) == 0.0
    assert g.frechet_dir_invariant(a, a, 5) == 0.0
    assert g.coverage(a, a, 0.5) == 1.0
