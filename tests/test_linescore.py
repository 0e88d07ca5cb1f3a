"""Chamfer AP: line records, metric arithmetic, distance matrices and curves, the evaluator."""
import dataclasses
import importlib
import math
import pickle
from collections.abc import Iterable, Sequence
from types import SimpleNamespace

import numpy as np
import pytest

from ostrel_trazel import geometry as g
from ostrel_trazel.evaluation import linescore as ls
from ostrel_trazel.labelspace import ClassSpec, LabelSpace
from tests.loading import import_without

NAN = math.nan


def load_bench():
    return importlib.import_module("bench.linescore")


def space(*names):
    return LabelSpace("t", 4, [ClassSpec(i + 1, n, 2, (0, 0, 0)) for i, n in enumerate(names)])


@pytest.fixture
def two():
    return space("A", "B")


def seg(x0, y0, x1, y1):
    return np.array([[x0, y0], [x1, y1]], dtype=float)


def P(points, cid=1, score=0.9):
    return ls.PredLine(points, cid, score)


def G(points, cid=1, crowd=False):
    return ls.GTLine(points, cid, crowd)


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or a == b


# ------------------------------------------------------------------ module

def test_module_defines_its_names_in_order():
    names = [k for k in vars(ls) if not k.startswith("__")]
    assert names == [
        "Iterable", "Sequence", "LabelSpace", "dataclass", "np",
        "as_points", "endpoint_error", "frechet_dir_invariant", "resample_dense", "RECALL_GRID",
        "PredLine", "GTLine", "as_pred", "as_gt", "preds_from_annotations", "gts_from_annotations",
        "format_threshold", "dense_stack", "chamfer_matrix", "pr_curve", "interpolated_ap",
        "_nanmean", "_nanmedian", "_prf", "LinescoreEvaluator",
    ]
    assert ls.Iterable is Iterable and ls.Sequence is Sequence and ls.LabelSpace is LabelSpace
    assert ls.dataclass is dataclasses.dataclass and ls.np is np and ls.resample_dense is g.resample_dense
    assert ls.LinescoreEvaluator.__module__ == "ostrel_trazel.evaluation.linescore"
    assert ls.LinescoreEvaluator.__bases__ == (object,)
    assert [k for k in vars(ls.LinescoreEvaluator) if k == "__init__" or not k.startswith("__")] == [
        "__init__", "middle_threshold", "reset", "add_image", "_match_class", "_record_tp_quality", "stats",
        "summarize"]


def test_loading_fails_without_a_geometry_function():
    out = import_without("ostrel_trazel.evaluation.linescore", "ostrel_trazel.geometry", "frechet_dir_invariant")
    assert out.startswith("refused: cannot import name 'frechet_dir_invariant'")


def test_recall_grid_is_numpys_linspace():
    assert ls.RECALL_GRID.dtype == np.float64 and ls.RECALL_GRID.shape == (101,)
    assert np.array_equal(ls.RECALL_GRID, np.linspace(0.0, 1.0, 101))
    assert ls.RECALL_GRID[35] == np.nextafter(0.35, 1) and ls.RECALL_GRID[50] == 0.5 and ls.RECALL_GRID[100] == 1.0


# ------------------------------------------------------------------ records

@pytest.mark.parametrize("given, stored", [(3.9, 3), (-2.5, -2), (True, 1), ("4", 4), (np.int64(7), 7), (2, 2)])
def test_category_id_becomes_an_int(given, stored):
    for rec in (ls.PredLine([(0, 0)], given, 0.5), ls.GTLine([(0, 0)], given)):
        assert type(rec.category_id) is int and rec.category_id == stored


@pytest.mark.parametrize("given, error", [(NAN, ValueError), (math.inf, OverflowError), (None, TypeError),
                                          ("x", ValueError)])
def test_category_id_without_an_integer_is_refused(given, error):
    with pytest.raises(error):
        ls.GTLine([(0, 0)], given)


@pytest.mark.parametrize("given, stored", [(1, 1.0), (" 0.25 ", 0.25), (np.float32(0.5), 0.5), (False, 0.0)])
def test_score_becomes_a_float(given, stored):
    rec = ls.PredLine([(0, 0)], 1, given)
    assert type(rec.score) is float and rec.score == stored
    assert math.isnan(ls.PredLine([(0, 0)], 1, NAN).score)


@pytest.mark.parametrize("given, error", [(None, TypeError), ("high", ValueError), ([1], TypeError)])
def test_score_without_a_float_is_refused(given, error):
    with pytest.raises(error):
        ls.PredLine([(0, 0)], 1, given)


@pytest.mark.parametrize("given, stored", [(None, False), (1, True), (0, False), ([], False), ("y", True)])
def test_iscrowd_becomes_its_truth(given, stored):
    assert ls.GTLine([(0, 0)], 1, given).iscrowd is stored


def test_records_are_plain_data_classes():
    p = ls.PredLine([[0, 0], [3, 4]], 2, 0.5)
    assert p.points.dtype == np.float64 and p.points.shape == (2, 2)
    assert [f.name for f in dataclasses.fields(ls.PredLine)] == ["points", "category_id", "score"]
    assert [f.name for f in dataclasses.fields(ls.GTLine)] == ["points", "category_id", "iscrowd"]
    assert ls.GTLine(seg(0, 0, 1, 1), 2).iscrowd is False
    with pytest.raises(TypeError):
        ls.PredLine(seg(0, 0, 1, 1), 2)
    assert repr(ls.GTLine([], 1)).startswith("GTLine(points=array(")
    assert ls.GTLine([], 1).points.shape == (0, 2) and len(ls.PredLine([(1, 2)], 1, 1).points) == 1
    with pytest.raises(TypeError):
        hash(p)
    q = ls.PredLine([[0, 0], [3, 4]], 2, 0.5)
    assert (p.category_id, p.score) == (q.category_id, q.score) and p != ls.GTLine(p.points, 2)
    p.points = [[1, 2]]
    assert p.points == [[1, 2]]
    back = pickle.loads(pickle.dumps(q))
    assert type(back) is ls.PredLine and back.points.tolist() == q.points.tolist()


def test_points_error_propagates():
    with pytest.raises(ValueError):
        ls.PredLine(np.zeros((2, 2, 2)), 1, 1.0)


# ------------------------------------------------------------------ builders

def test_builders_pass_records_through():
    p, gt = P(seg(0, 0, 1, 0)), G(seg(0, 0, 1, 0))
    assert ls.as_pred(p) is p and ls.as_gt(gt) is gt
    sub = dataclasses.make_dataclass("Sub", [], bases=(ls.PredLine,))(seg(0, 0, 1, 0), 1, 0.2)
    assert ls.as_pred(sub) is sub


@pytest.mark.parametrize("extra, score", [({}, 1.0), ({"score": None}, 1.0), ({"score": 0.0}, 0.0),
                                          ({"score": 1}, 1.0), ({"score": False}, 0.0)])
def test_as_pred_reads_score(extra, score):
    rec = ls.as_pred(SimpleNamespace(points=[(0, 0), (1, 1)], category_id=2, **extra))
    assert type(rec) is ls.PredLine and rec.score == score and rec.category_id == 2


@pytest.mark.parametrize("extra, crowd", [({}, False), ({"iscrowd": None}, False), ({"iscrowd": 1}, True)])
def test_as_gt_reads_iscrowd(extra, crowd):
    rec = ls.as_gt(SimpleNamespace(points=[(0, 0), (1, 1)], category_id=2, **extra))
    assert type(rec) is ls.GTLine and rec.iscrowd is crowd


def test_builders_convert_between_record_kinds():
    gt = G(seg(0, 0, 2, 0), 3, True)
    p = ls.as_pred(gt)
    assert type(p) is ls.PredLine and p.score == 1.0 and p.category_id == 3
    back = ls.as_gt(P(seg(0, 0, 2, 0), 3, 0.2))
    assert type(back) is ls.GTLine and back.iscrowd is False


def test_builders_refuse_objects_without_members():
    with pytest.raises(AttributeError, match="points"):
        ls.as_pred({"points": [(0, 0)], "category_id": 1})
    with pytest.raises(AttributeError, match="category_id"):
        ls.as_gt(SimpleNamespace(points=[(0, 0)]))


def test_builders_propagate_member_errors_other_than_absence():
    class Broken:
        points, category_id = [(0, 0)], 1

        @property
        def score(self):
            raise RuntimeError("score unavailable")

    with pytest.raises(RuntimeError, match="score unavailable"):
        ls.as_pred(Broken())


def test_list_builders():
    p = P(seg(0, 0, 1, 0))
    ann = SimpleNamespace(points=[(0, 0), (1, 0)], category_id=1, score=None)
    out = ls.preds_from_annotations([p, ann])
    assert out[0] is p and out[1].score == 1.0 and len(out) == 2
    assert ls.preds_from_annotations(iter([])) == [] and ls.gts_from_annotations([]) == []
    gts = ls.gts_from_annotations(x for x in [ann])
    assert type(gts[0]) is ls.GTLine


# ------------------------------------------------------------ arithmetic

@pytest.mark.parametrize("t, text", [
    (5.0, "5"), (10.0, "10"), (20.0, "20"), (0.5, "0.5"), (12.5, "12.5"), (-2.0, "-2"), (100000.0, "100000"),
    (1e6, "1e+06"), (1234567.0, "1.23457e+06"), (1234565.0, "1.23456e+06"), (999999.5, "1e+06"),
    (0.0001, "0.0001"), (0.00001, "1e-05"), (1e-7, "1e-07"), (1 / 3, "0.333333"), (0.1 + 0.2, "0.3"),
    (7, "7"), (5.000001, "5"), (NAN, "nan"), (-NAN, "nan"), (math.inf, "inf"), (-math.inf, "-inf"),
    (0.0, "0"), (-0.0, "-0"),
])
def test_format_threshold(t, text):
    assert ls.format_threshold(t) == text


def test_format_threshold_refuses_text():
    with pytest.raises(TypeError):
        ls.format_threshold("5")


@pytest.mark.parametrize("counts, expected", [
    ((0, 0, 0), (NAN, NAN, NAN)), ((0, 0, 5), (NAN, 0.0, NAN)), ((2, 0, 0), (1.0, NAN, NAN)),
    ((0, 3, 5), (0.0, 0.0, 0.0)), ((3, 1, 4), (0.75, 0.75, 0.75)), ((1, 3, 2), (0.25, 0.5, 1 / 3)),
    ((3, 0, 4), (1.0, 0.75, 6 / 7)), ((1, 0, -2), (1.0, NAN, NAN)), ((2.9, 0.5, 4.2), (1.0, 0.5, 2 / 3)),
])
def test_prf(counts, expected):
    got = ls._prf(*counts)
    assert all(same(a, b) for a, b in zip(got, expected)), got


@pytest.mark.parametrize("values, mean, median", [
    ([], NAN, NAN), ([1.0, 2.0, 4.0], 7 / 3, 2.0), ([3.0, 1.0, 2.0], 2.0, 2.0), ([1.0, 2.0, 3.0, 10.0], 4.0, 2.5),
    ([1.0, NAN], NAN, NAN), ([2, True], 1.5, 1.5),
])
def test_nanmean_and_nanmedian(values, mean, median):
    assert same(ls._nanmean(values), mean) and same(ls._nanmedian(values), median)


@pytest.mark.parametrize("fn", [ls._nanmean, ls._nanmedian])
def test_nanmean_reads_a_list_emptied_by_float_as_given(fn):
    values = []

    class Emptying:
        def __float__(self):
            values.clear()
            return 1.0

    values.extend([Emptying()] + [3.0] * 100)
    assert fn(values) == (1.0 + 300.0) / 101 if fn is ls._nanmean else fn(values) == 3.0


@pytest.mark.parametrize("values", [(1.0, 2.0), np.array([1.0]), None])
def test_nanmean_takes_only_lists(values):
    with pytest.raises(TypeError):
        ls._nanmean(values)
    with pytest.raises(TypeError):
        ls._nanmedian(values)


# ------------------------------------------------------ matrices, curves

def test_dense_stack():
    out = ls.dense_stack([], 100)
    assert out.shape == (0, 100, 2) and out.dtype == np.float64
    lines = [seg(0, 0, 10, 0), [(0, 0), (0, 5), (5, 5)], seg(3, 3, 3, 3)]
    out = ls.dense_stack(lines, 7)
    assert out.shape == (3, 7, 2)
    for row, line in zip(out, lines):
        assert np.array_equal(row, g.resample_dense(line, 7))
    with pytest.raises(TypeError):
        ls.dense_stack(iter(lines), 7)
    with pytest.raises(ValueError):
        ls.dense_stack([[]], 7)


def test_chamfer_matrix_shapes_and_examples():
    b = ls.dense_stack([seg(0, 0, 4, 0)], 2)
    assert ls.chamfer_matrix(np.zeros((0, 5, 2)), b).shape == (0, 1)
    assert ls.chamfer_matrix(b, np.zeros((0, 5, 2))).tolist() == [[]]
    assert ls.chamfer_matrix(np.zeros((2, 2, 2)), b).tolist() == [[1.0], [1.0]]
    a = ls.dense_stack([seg(0, 0, 2, 0)], 2)
    c = ls.dense_stack([seg(0, 1, 2, 1), seg(2, 1, 0, 1)], 2)
    assert ls.chamfer_matrix(a, c).tolist() == [[1.0, 1.0]]
    line = ls.dense_stack([[(0, 0), (3, 4), (9, 1)]], 50)
    assert ls.chamfer_matrix(line, line).tolist() == [[0.0]]
    with pytest.raises(ValueError, match=r"must be \(L, S, 2\)"):
        ls.chamfer_matrix(np.zeros((2, 3)), b)


def test_chamfer_matrix_is_sized_by_the_arrays_not_by_len():
    class Lying:
        def __init__(self, n, lines):
            self.n, self.lines = n, lines

        def __len__(self):
            return self.n

        def __array__(self, dtype=None):
            return self.lines

    lines = np.zeros((300, 3, 2))
    assert ls.chamfer_matrix(Lying(1, lines), lines).shape == (300, 300)
    assert ls.chamfer_matrix(lines, Lying(500, lines)).shape == (300, 300)


def test_chamfer_matrix_agrees_with_the_array_formula(rng):
    bench = load_bench()
    a = rng.normal(0, 30, (6, 41, 2))
    b = rng.normal(0, 30, (4, 25, 2))
    a[1, 3, 0], b[2, 0, 1], a[4, 7, 1] = NAN, math.inf, -math.inf
    with np.errstate(invalid="ignore"):
        expected = bench.np_chamfer_matrix(a, b)
    assert np.array_equal(ls.chamfer_matrix(a, b), expected, equal_nan=True)
    assert np.allclose(ls.chamfer_matrix(a[:, ::-1], b[:, ::-1]), expected, rtol=1e-12, equal_nan=True)


def test_pr_curve():
    p, r = ls.pr_curve([0.9, 0.8, 0.7], [True, False, True], 4)
    assert np.allclose(p, [1.0, 0.5, 2 / 3]) and r.tolist() == [0.25, 0.25, 0.5]
    p, r = ls.pr_curve([0.5, 0.5], [False, True], 1)
    assert p.tolist() == [0.0, 0.5] and r.tolist() == [0.0, 1.0]
    p, r = ls.pr_curve([0.2, NAN, 0.9, NAN], [1, 0, 0, 1], 2)
    assert p.tolist() == [0.0, 0.5, 1 / 3, 0.5] and r.tolist() == [0.0, 0.5, 0.5, 1.0]
    assert ls.pr_curve([0.3, 0.2], [1, 1], 0)[1].tolist() == [0.0, 0.0]
    p, r = ls.pr_curve([], [], 3)
    assert p.shape == r.shape == (0,) and p.dtype == np.float64
    assert ls.pr_curve([[0.9], [0.1]], np.array([2.0, 0.0]), 2.7)[1].tolist() == [0.5, 0.5]
    with pytest.raises(IndexError):
        ls.pr_curve([0.9, 0.8, 0.1], [True, False], 3)


@pytest.mark.parametrize("precision, recall, ap", [
    ([], [], 0.0), ([1.0], [1.0], 1.0), ([1.0], [0.5], 51 / 101), ([0.5, 1.0], [0.5, 1.0], 1.0),
    ([1.0, 0.5, 2 / 3], [0.25, 0.25, 0.5], 128 / 303), ([1.0] * 7, [k / 20 for k in range(1, 8)], 35 / 101),
    ([0.2, 0.7, 0.4], [0.0, 0.0, 0.0], 0.7 / 101),
])
def test_interpolated_ap(precision, recall, ap):
    given = np.array(precision, dtype=float)
    assert ls.interpolated_ap(given, np.array(recall, dtype=float)) == pytest.approx(ap, abs=1e-15)
    assert given.tolist() == precision


def test_interpolated_ap_agrees_with_numpy(rng):
    bench = load_bench()
    for _ in range(50):
        n = int(rng.integers(1, 40))
        p, r = ls.pr_curve(rng.random(n).round(1), rng.random(n) < 0.6, int(rng.integers(1, 30)))
        assert ls.interpolated_ap(p, r) == bench.np_interpolated_ap(p, r)
        shuffled = rng.random(n)
        assert ls.interpolated_ap(p, shuffled) == bench.np_interpolated_ap(p, shuffled)


# ------------------------------------------------------------ evaluator

def test_evaluator_defaults(two):
    ev = ls.LinescoreEvaluator(two)
    assert ev.labelspace is two and ev.thresholds == (5.0, 10.0, 20.0) and ev.unit == "px"
    assert (ev.n_samples, ev.score_thresh, ev.frechet_samples, ev.middle_threshold) == (100, 0.3, 100, 10.0)
    assert ev.class_ids == [1, 2] and ev.n_images == 0 and ev.n_gt == {1: 0, 2: 0} and ev.n_pred == {1: 0, 2: 0}
    assert list(ev._scores) == [(1, 5.0), (1, 10.0), (1, 20.0), (2, 5.0), (2, 10.0), (2, 20.0)]
    assert list(ev._tps) == list(ev._tp_dist) == list(ev._scores)
    assert list(ev._endpoint) == list(ev._frechet) == [1, 2]
    lists = list(ev._scores.values()) + list(ev._tps.values()) + list(ev._tp_dist.values())
    lists += list(ev._endpoint.values()) + list(ev._frechet.values())
    assert len({id(x) for x in lists}) == len(lists) == 22 and all(x == [] for x in lists)


@pytest.mark.parametrize("thresholds, stored, middle", [
    ([20, "5", 10.0], (5.0, 10.0, 20.0), 10.0), ((1, 2, 3, 4), (1.0, 2.0, 3.0, 4.0), 3.0), ([7], (7.0,), 7.0),
    (iter([2.5, 1]), (1.0, 2.5), 2.5), ((5, 10, 5.0), (5.0, 10.0), 10.0),
])
def test_thresholds_are_sorted_floats(two, thresholds, stored, middle):
    ev = ls.LinescoreEvaluator(two, thresholds)
    assert ev.thresholds == stored and all(type(t) is float for t in ev.thresholds)
    assert ev.middle_threshold == middle and len(ev._scores) == 2 * len(stored)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"thresholds": []}, ValueError, "at least one threshold is required"),
    ({"thresholds": ()}, ValueError, "at least one threshold is required"),
    ({"thresholds": None}, ValueError, "at least one threshold is required"),
    ({"thresholds": iter(())}, ValueError, "at least one threshold is required"),
    ({"thresholds": [5, None]}, TypeError, None),
    ({"thresholds": ["far"]}, ValueError, None),
    ({"unit": "M"}, ValueError, "unit must be 'px' or 'm', got 'M'"),
    ({"unit": "km", "thresholds": []}, ValueError, "unit must be 'px' or 'm', got 'km'"),
    ({"unit": None}, TypeError, None),
    ({"n_samples": "100"}, TypeError, None),
    ({"n_samples": NAN}, ValueError, None),
    ({"score_thresh": None}, TypeError, None),
    ({"frechet_samples": math.inf}, OverflowError, None),
])
def test_constructor_errors(two, kwargs, error, message):
    with pytest.raises(error) as info:
        ls.LinescoreEvaluator(two, **kwargs)
    if message:
        assert str(info.value) == message


def test_constructor_conversions(two):
    ev = ls.LinescoreEvaluator(two, unit="m", n_samples=64)
    assert ev.unit == "m" and ev.frechet_samples == 64
    ev = ls.LinescoreEvaluator(two, n_samples=50.7, frechet_samples=32, score_thresh=1)
    assert (ev.n_samples, ev.frechet_samples, ev.score_thresh) == (50, 32, 1.0)
    assert type(ev.score_thresh) is float
    empty = ls.LinescoreEvaluator(SimpleNamespace(classes=[]))
    assert empty.n_images == 0 and empty._scores == {} and empty.n_gt == {}
    with pytest.raises(AttributeError):
        ls.LinescoreEvaluator(SimpleNamespace())


def test_reset_replaces_the_state(two):
    ev = ls.LinescoreEvaluator(two)
    ev.add_image(0, [P(seg(0, 0, 10, 0))], [G(seg(0, 1, 10, 1))])
    old = ev._scores[(1, 5.0)]
    ev.reset()
    assert old == [0.9] and ev._scores[(1, 5.0)] == [] and ev.n_images == 0 and ev.n_gt[1] == 0
    assert ev._endpoint[1] == [] and ev.thresholds == (5.0, 10.0, 20.0)


def test_reset_walks_class_ids_as_they_were_when_hashing_changes_them(two):
    ev = ls.LinescoreEvaluator(two)

    class Emptying(int):
        def __hash__(self):
            ev.class_ids.clear()
            return int.__hash__(self)

    ev.class_ids = [Emptying(1)] + list(range(2, 60))
    ev.reset()
    assert len(ev.n_gt) == 59 and len(ev._scores) == 59 * 3


def test_evaluator_pickles(two):
    ev = ls.LinescoreEvaluator(two)
    ev.add_image(0, [P(seg(0, 0, 10, 0))], [G(seg(0, 1, 10, 1))])
    back = pickle.loads(pickle.dumps(ev))
    assert type(back) is ls.LinescoreEvaluator and back._tps == ev._tps
    assert all(same(a, b) for a, b in zip(back.summarize().values(), ev.summarize().values()))


# --------------------------------------------------------------- matching

def records(ev, c, t):
    return list(zip(ev._scores[(c, t)], ev._tps[(c, t)])), list(ev._tp_dist[(c, t)])


def test_counts_and_records_per_class(two):
    ev = ls.LinescoreEvaluator(two)
    preds = [P(seg(0, 0, 10, 0), 2, 0.4), P(seg(0, 50, 10, 50), 2, 0.6), P(seg(0, 0, 10, 0), 9, 0.5)]
    gts = [G(seg(0, 0, 10, 0), 1), G(seg(0, 3, 10, 3), 2), G([], 2), G([], 2, True), G(seg(0, 0, 1, 0), 7)]
    ev.add_image("img", preds, gts)
    assert ev.n_images == 1 and ev.n_gt == {1: 1, 2: 1} and ev.n_pred == {1: 0, 2: 2}
    assert all(ev._scores[(1, t)] == [] for t in ev.thresholds)
    assert records(ev, 2, 5.0) == ([(0.6, False), (0.4, True)], [3.0])
    assert ev.stats(2, 10) == {"n_gt": 1, "n_pred": 2, "n_tp": 1, "n_fp": 1}
    assert ev.stats(1, 20.0) == {"n_gt": 1, "n_pred": 0, "n_tp": 0, "n_fp": 0}
    with pytest.raises(KeyError):
        ev.stats(2, 7)
    with pytest.raises(KeyError):
        ev.stats(3, 10)


def test_distance_equal_to_the_threshold_matches_and_excuses(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(4.0, 5.0))
    ev.add_image(0, [P(seg(0, 0, 10, 0), 1, 0.9)], [G(seg(0, 5, 10, 5))])
    ev.add_image(1, [P(seg(0, 0, 10, 0), 1, 0.9)], [G(seg(0, 5, 10, 5), 1, True)])
    assert records(ev, 1, 5.0) == ([(0.9, True)], [5.0])
    assert records(ev, 1, 4.0) == ([(0.9, False), (0.9, False)], [])


def test_ties_keep_input_order(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(5.0,))
    first, second = P(seg(0, 1, 10, 1), 1, 0.5), P(seg(0, 2, 10, 2), 1, 0.5)
    ev.add_image(0, [first, second], [G(seg(0, 0, 10, 0))])
    assert ev._tp_dist[(1, 5.0)] == [1.0] and ev._tps[(1, 5.0)] == [True, False]
    ev.reset()
    ev.add_image(0, [P(seg(0, 0, 10, 0), 1, 0.5)], [G(seg(0, 2, 10, 2)), G(seg(0, -2, 10, -2))])
    ev.add_image(1, [P(seg(0, 0, 10, 0), 1, 0.5), P(seg(0, 0, 10, 0), 1, 0.4)],
                 [G(seg(0, 2, 10, 2)), G(seg(0, -2, 10, -2))])
    assert ev._tps[(1, 5.0)] == [True, True, True] and ev.n_gt[1] == 4


def test_crowd_rules(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(5.0,))
    near = seg(0, 0, 10, 0)
    gts = [G(seg(0, 1, 10, 1)), G(seg(0, 2, 10, 2), 1, True)]
    preds = [P(near, 1, 0.9), P(near, 1, 0.8), P(near, 1, 0.7), P(seg(0, 90, 10, 90), 1, 0.6)]
    ev.add_image(0, preds, gts)
    # The first takes the line, the next two are excused by the crowd line, the far one is false.
    assert records(ev, 1, 5.0)[0] == [(0.9, True), (0.6, False)]
    assert ev.n_pred[1] == 4 and ev.n_gt[1] == 1 and ev.stats(1, 5)["n_fp"] == 1


def test_predictions_and_lines_without_vertices(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(5.0, math.inf))
    ev.add_image(0, [P([], 1, 0.9), P(seg(0, 0, 10, 0), 1, 0.8)], [G([], 1, True), G(seg(0, 1, 10, 1))])
    assert records(ev, 1, 5.0) == ([(0.9, False), (0.8, True)], [1.0])
    # At an infinite threshold the vertexless prediction takes the only line.
    assert records(ev, 1, math.inf) == ([(0.9, True), (0.8, False)], [math.inf])


def test_nan_scores_match_last(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(5.0,))
    ev.add_image(0, [P(seg(0, 0, 10, 0), 1, NAN), P(seg(0, 1, 10, 1), 1, 0.1)], [G(seg(0, 1, 10, 1))])
    s, t = zip(*records(ev, 1, 5.0)[0])
    assert s[0] == 0.1 and math.isnan(s[1]) and t == (True, False)


def test_quality_statistics_at_the_middle_threshold_and_scale(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(5.0, 10.0, 20.0), n_samples=11, frechet_samples=21)
    pred, gt = seg(0, 0, 10, 0), seg(0, 12, 10, 12)
    ev.add_image(0, [P(pred)], [G(gt)], px_to_unit=0.5)
    assert records(ev, 1, 5.0) == ([(0.9, False)], [])
    assert records(ev, 1, 10.0) == ([(0.9, True)], [6.0])
    assert ev._endpoint[1] == [6.0] and ev._frechet[1] == [g.frechet_dir_invariant(pred, gt, 21) * 0.5]
    ev.add_image(1, [P(pred)], [G(seg(0, 1, 10, 1))], px_to_unit=2)
    assert ev._tp_dist[(1, 10.0)] == [6.0, 2.0] and len(ev._endpoint[1]) == 2
    assert ev.summarize()["chamfer_tp_mean"] == 4.0


def tp_scene(rng):
    """Five ground-truth lines far apart, each with a noisy prediction (every
    other one reversed), and two pairs for an infinite threshold: a
    prediction without vertices and one with an infinite vertex."""
    gts = [np.cumsum(rng.normal(size=(int(rng.integers(2, 9)), 2)) * 8, 0) + 400 * k for k in range(5)]
    preds = [x + rng.normal(size=x.shape) for x in gts]
    preds = [p[::-1] if k % 2 else p for k, p in enumerate(preds)]
    return preds, gts, [np.zeros((0, 2)), np.array([[math.inf, 0.0], [1.0, 1.0]])], [seg(0, 0, 10, 0), seg(0, 5, 10, 5)]


@pytest.mark.parametrize("n_samples, frechet_samples", [(37, None), (2, None), (16, 23)])
def test_frechet_of_true_positives_is_the_geometry_functions(two, n_samples, frechet_samples):
    preds, gts, far_preds, far_gts = tp_scene(np.random.default_rng(3))
    for t, pl, gl in ((50.0, preds, gts), (math.inf, far_preds, far_gts)):
        ev = ls.LinescoreEvaluator(two, thresholds=(t,), n_samples=n_samples, frechet_samples=frechet_samples)
        ev.add_image(0, [P(p) for p in pl], [G(x) for x in gl], px_to_unit=0.25)
        hits = ev._tps[(1, t)]
        # The infinite vertex leaves NaN samples (no match) unless the lines are sampled at their ends only.
        assert hits == [True] * len(pl) if n_samples == 2 or t < math.inf else hits == [True, False]
        want = [g.frechet_dir_invariant(p, x, ev.frechet_samples) * 0.25 for p, x, hit in zip(pl, gl, hits) if hit]
        assert np.array(ev._frechet[1]).tobytes() == np.array(want).tobytes()


@pytest.mark.parametrize("px, text", [(0, "0.0"), (-1, "-1.0"), (math.inf, "inf"), (NAN, "nan"), (1e-5, "1e-05")])
def test_px_to_unit_must_be_a_positive_finite_scale(two, px, text):
    ev = ls.LinescoreEvaluator(two)
    with pytest.raises(ValueError) as info:
        ev.add_image(0, [P(seg(0, 0, 1, 0))], [], px) if px != 1e-5 else ev.add_image(0, [], [], -px)
    assert str(info.value) == "px_to_unit must be a positive finite scale, got " + ("-" + text if px == 1e-5 else text)
    assert ev.n_images == 0 and ev.n_pred[1] == 0
    with pytest.raises(TypeError):
        ev.add_image(0, [], [], "1")
    with pytest.raises(AttributeError):
        ev.add_image(0, [P(seg(0, 0, 1, 0)), {"points": []}], [])
    assert ev.n_images == 0


def test_failures_inside_matching_are_not_rolled_back(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(5.0,), frechet_samples=0)
    with pytest.raises(ValueError, match="n_samples must be >= 1"):
        ev.add_image(0, [P(seg(0, 0, 10, 0))], [G(seg(0, 1, 10, 1))])
    assert ev.n_images == 1 and ev._tps[(1, 5.0)] == [True] and len(ev._endpoint[1]) == 1 and ev._frechet[1] == []
    ev = ls.LinescoreEvaluator(two, n_samples=0)
    ev.add_image(0, [P([], 1)], [])  # nothing to resample
    with pytest.raises(ValueError, match="negative dimensions"):
        ls.LinescoreEvaluator(two, n_samples=-1).add_image(0, [P([], 1)], [])
    with pytest.raises(ValueError, match="n must be >= 1"):
        ev.add_image(1, [P([], 2)], [G(seg(0, 0, 1, 0), 2)])
    assert ev.n_gt[2] == 1 and ev._tps[(2, 5.0)] == []
    with pytest.raises(MemoryError):
        ls.LinescoreEvaluator(two, n_samples=2**62).add_image(0, [P(seg(0, 0, 1, 0))] * 3, [])


def test_private_steps_match_like_add_image(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(5.0,))
    ev._match_class(2, [P(seg(0, 0, 10, 0), 2, 0.7)], [G(seg(0, 1, 10, 1), 2)], [], 1.0)
    assert records(ev, 2, 5.0) == ([(0.7, True)], [1.0]) and ev._endpoint[2] == [1.0]
    ev._record_tp_quality(1, seg(0, 0, 4, 0), seg(4, 3, 0, 3), 2.0)
    assert ev._endpoint[1] == [6.0] and ev._frechet[1] == [6.0]


def test_stand_in_annotations_are_scored(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(5.0,))
    ann = SimpleNamespace(points=[(0, 0), (10, 0)], category_id=1, score=None, cut_ends=(True, False))
    ev.add_image(0, [ann], [SimpleNamespace(points=[(10, 1), (0, 1)], category_id=1.0)])
    assert records(ev, 1, 5.0) == ([(1.0, True)], [1.0])


# ---------------------------------------------------------------- summary

KEYS_AB = [
    "mAP", "mAP@5", "mAP@10", "mAP@20", "AP/A", "AP/A@5", "AP/A@10", "AP/A@20", "AP/B", "AP/B@5", "AP/B@10",
    "AP/B@20", "AR@5", "AR@10", "AR@20", "precision@5", "recall@5", "f1@5", "precision@10", "recall@10", "f1@10",
    "precision@20", "recall@20", "f1@20", "chamfer_tp_mean", "endpoint_err", "endpoint_err_median",
    "frechet_mean", "frechet_median", "counts/gt/A", "counts/pred/A", "counts/gt/B", "counts/pred/B",
    "counts/images",
]


def test_empty_summary_has_every_key(two):
    out = ls.LinescoreEvaluator(two).summarize()
    assert list(out) == KEYS_AB
    for k, v in out.items():
        assert type(v) is float
        assert (v == 0.0) if k.startswith("counts/") else math.isnan(v), k


def test_summary_of_the_worked_example(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(5.0,))
    gts = [G(seg(0, 0, 10, 0)), G(seg(0, 100, 10, 100))]
    preds = [P(seg(0, 1, 10, 1), 1, 0.9), P(seg(0, 50, 10, 50), 1, 0.5), P(seg(0, 101, 10, 101), 1, 0.2),
             P(seg(0, 0, 10, 0), 2, 0.4)]
    ev.add_image(0, preds, gts)
    out = ev.summarize()
    assert out["precision@5"] == pytest.approx(1 / 3) and out["recall@5"] == 0.5 and out["f1@5"] == pytest.approx(0.4)
    assert out["AP/A@5"] == pytest.approx(253 / 303) and out["AR@5"] == 1.0
    assert math.isnan(out["AP/B"]) and math.isnan(out["AP/B@5"])
    assert out["mAP"] == out["mAP@5"] == out["AP/A"] == out["AP/A@5"]
    assert out["counts/pred/B"] == 1.0 and out["counts/gt/A"] == 2.0 and out["counts/images"] == 1.0
    assert out["chamfer_tp_mean"] == 1.0 and out["endpoint_err"] == out["endpoint_err_median"] == 1.0
    again = ev.summarize()
    assert list(again) == list(out) and all(same(out[k], again[k]) for k in out)
    assert ev._scores[(1, 5.0)] == [0.9, 0.5, 0.2]


def test_summary_without_true_positives(two):
    ev = ls.LinescoreEvaluator(two, thresholds=(5.0, 10.0))
    ev.add_image(0, [], [G(seg(0, 0, 10, 0))])
    ev.add_image(1, [P(seg(0, 0, 10, 0), 2, 0.2)], [])
    out = ev.summarize()
    assert out["AP/A@5"] == 0.0 and out["AR@10"] == 0.0 and out["mAP"] == 0.0
    assert math.isnan(out["precision@5"]) and out["recall@5"] == 0.0 and math.isnan(out["f1@5"])
    assert math.isnan(out["chamfer_tp_mean"]) and math.isnan(out["frechet_median"])


def stand_in_space(names):
    return SimpleNamespace(classes=[SimpleNamespace(id=c) for c in names],
                           spec=lambda c: SimpleNamespace(name=names[c]))


def test_summary_keys_that_coincide():
    ev = ls.LinescoreEvaluator(stand_in_space({1: "X", 2: "X"}), thresholds=(5.0, 5.000001))
    ev.add_image(0, [P(seg(0, 0, 10, 0), 2)], [G(seg(0, 0, 10, 0), 2)])
    out = ev.summarize()
    assert list(out)[:4] == ["mAP", "mAP@5", "AP/X", "AP/X@5"] and out["AP/X"] == 1.0
    assert out["counts/gt/X"] == 1.0 and len(out) == 16


def test_summary_names_go_in_unchanged():
    out = ls.LinescoreEvaluator(stand_in_space({1: "road/main@x", 2: 17}), thresholds=(1.5,)).summarize()
    assert "AP/road/main@x@1.5" in out and "counts/pred/17" in out


def test_summary_agrees_with_the_numpy_evaluator():
    bench = load_bench()
    images = bench.make_pass(n_images=3, seed=4)
    sp = bench.label_space()
    native, reference = bench.run_native(sp, images), bench.run_numpy(sp, images)
    assert bench.same_metrics(native, reference), (native, reference)
    assert 0.0 < native["mAP"] < 1.0
