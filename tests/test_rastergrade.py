"""Buffered pixel scores: rasterising, dilation, the PixelPRF accumulator and its metric dictionary."""
import math
import pickle
from collections.abc import Mapping, Sequence
from types import SimpleNamespace

import cv2
import numpy as np
import pytest

from ostrel_trazel.evaluation import linescore as ls
from ostrel_trazel.evaluation import rastergrade as rg
from tests.loading import import_without

NAN = math.nan


def P(points, cid=1, score=0.9):
    return ls.PredLine(np.asarray(points, dtype=float), cid, score)


def G(points, cid=1, crowd=False):
    return ls.GTLine(np.asarray(points, dtype=float), cid, crowd)


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


# ----------------------------------------------- reference (whole canvases)

def ref_mask(lines, size_wh, ds=1):
    ds = max(int(ds), 1)
    W, H = int(size_wh[0]), int(size_wh[1])
    m = np.zeros((max(-((-H) // ds), 1), max(-((-W) // ds), 1)), np.uint8)
    for line in lines:
        a = np.asarray(line, dtype=np.float64).reshape(-1, 2)
        if len(a) == 0 or not np.all(np.isfinite(a)):
            continue
        p = np.clip(np.floor(a / ds), -1e6, 1e6).astype(np.int32)
        if len(p) == 1:
            p = np.vstack([p, p])
        cv2.polylines(m, [p.reshape(-1, 1, 2)], False, 1, 1)
    return m


def ref_dilate(m, r):
    return m if r <= 0 else cv2.dilate(m, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1)))


def ref_counts(preds, gts, size_wh, tol, thresh, ds, per_class):
    r = round(tol / max(ds, 1))
    kept = [p for p in preds if p.score >= thresh]
    buckets = [rg.ALL]
    if per_class:
        for x in kept + gts:
            if x.category_id not in buckets:
                buckets.append(x.category_id)
    out = {}
    for b in buckets:
        pick = lambda recs: [x.points for x in recs if b == rg.ALL or x.category_id == b]
        pred = ref_mask(pick(kept), size_wh, ds)
        gt = ref_mask(pick([x for x in gts if not x.iscrowd]), size_wh, ds)
        crowd = pick([x for x in gts if x.iscrowd])
        tolm = np.maximum(gt, ref_mask(crowd, size_wh, ds)) if crowd else gt
        out[b] = [int(np.count_nonzero(pred & ref_dilate(tolm, r))), int(np.count_nonzero(pred)),
                  int(np.count_nonzero(gt & ref_dilate(pred, r))), int(np.count_nonzero(gt))]
    return out


def random_scene(rng, W, H, n_pred=12, n_gt=8, n_classes=3):
    def line():
        n = int(rng.integers(1, 6))
        return rng.uniform([-20, -20], [W + 20, H + 20], (n, 2))

    preds = [P(line(), int(rng.integers(1, n_classes + 1)), float(rng.random())) for _ in range(n_pred)]
    gts = [G(line(), int(rng.integers(1, n_classes + 1)), bool(rng.random() < 0.25)) for _ in range(n_gt)]
    return preds, gts


# ------------------------------------------------------------------ module

def test_module_defines_its_names_in_order():
    names = [k for k in vars(rg) if not k.startswith("__")]
    assert names == ["Sequence", "cv2", "np", "GTLine", "PredLine", "as_gt", "as_pred", "ALL",
                     "rasterize_lines_mask", "dilate_mask", "_ratio", "_f1", "PixelPRF", "pixel_prf"]
    assert rg.Sequence is Sequence and rg.cv2 is cv2 and rg.np is np
    assert rg.PredLine is ls.PredLine and rg.as_gt is ls.as_gt and rg.ALL == 0 and type(rg.ALL) is int
    assert rg.PixelPRF.__bases__ == (object,) and rg.PixelPRF.__module__ == "ostrel_trazel.evaluation.rastergrade"
    assert [k for k in vars(rg.PixelPRF) if k == "__init__" or not k.startswith("__")] == [
        "__init__", "radius", "reset", "add", "_accumulate", "_name", "summarize"]


def test_loading_fails_without_the_line_records():
    out = import_without("ostrel_trazel.evaluation.rastergrade", "ostrel_trazel.evaluation.linescore")
    assert out.startswith("refused: cannot import name 'GTLine'")


# ------------------------------------------------------------- rasterising

@pytest.mark.parametrize("size_wh, ds, shape", [
    ((10, 7), 1, (7, 10)), ((10, 7), 4, (2, 3)), ((10, 7), 0, (7, 10)), ((10, 7), -2, (7, 10)),
    ((0, 5), 1, (5, 1)), ((10.9, 7.2), 1, (7, 10)), ((10, 7, 3), 1, (7, 10)), ((-4, -9), 3, (1, 1)),
    ((10, 7), 2.9, (4, 5)),
])
def test_mask_shape(size_wh, ds, shape):
    m = rg.rasterize_lines_mask([], size_wh, ds)
    assert m.shape == shape and m.dtype == np.uint8 and not m.any()


def test_vertices_fall_in_their_canvas_pixels():
    def pixels(lines, size_wh=(10, 7), ds=1):
        return np.argwhere(rg.rasterize_lines_mask(lines, size_wh, ds)).tolist()

    assert pixels([[(5.5, 2.2)]]) == [[2, 5]]
    assert pixels([[(8.0, 0.0)]], (16, 4), 4) == [[0, 2]] and pixels([[(7.99, 0.0)]], (16, 4), 4) == [[0, 1]]
    assert pixels([[(-0.5, 1.0)]]) == []
    assert pixels([[5.5, 2.2]]) == [[2, 5]] and pixels([np.array([5.5, 2.2, 6.5, 2.2])]) == [[2, 5], [2, 6]]
    assert pixels([[(1e12, 3.0), (0.0, 3.0)]], (10, 5)) == [[3, x] for x in range(10)]


def test_bad_lines_are_skipped_and_good_ones_drawn():
    good = [(0.0, 1.0), (9.0, 1.0)]
    m = rg.rasterize_lines_mask([[(0, 0), (NAN, 1)], [], good, [(0, 4), (math.inf, 4)]], (10, 5))
    assert np.argwhere(m).tolist() == [[1, x] for x in range(10)]
    m = rg.rasterize_lines_mask(iter([[(-100, 2.5), (100, 2.5)], [(50, 50), (60, 60)]]), (10, 5))
    assert np.argwhere(m).tolist() == [[2, x] for x in range(10)]


def test_polylines_are_open_and_overlaps_stay_one():
    square = [(1, 1), (6, 1), (6, 6), (1, 6)]
    closed = rg.rasterize_lines_mask([square + [(1, 1)]], (8, 8))
    open_ = rg.rasterize_lines_mask([square], (8, 8))
    assert closed[1:7, 1].all() and not open_[2:6, 1].any() and open_[1:7, 6].all()
    cross = rg.rasterize_lines_mask([[(0, 3), (7, 3)], [(3, 0), (3, 7)]], (8, 8))
    assert cross.max() == 1 and cross.sum() == 15


def test_rasterizing_matches_opencv_drawing(rng):
    for ds in (1, 3):
        lines = [rng.uniform(-30, 130, (int(rng.integers(1, 7)), 2)) for _ in range(20)]
        assert np.array_equal(rg.rasterize_lines_mask(lines, (100, 80), ds), ref_mask(lines, (100, 80), ds))


@pytest.mark.parametrize("lines, size_wh, ds, error", [
    ([], [10, 7], 1, TypeError), ([], (10, 7), "2", TypeError), ([], (10, "7"), 1, TypeError),
    ([], (10,), 1, IndexError), ([[1.0, 2.0, 3.0]], (10, 7), 1, ValueError), ([["a", "b"]], (10, 7), 1, ValueError),
    ([], (10**12, 10**12), 1, ValueError),
])
def test_rasterizing_errors(lines, size_wh, ds, error):
    with pytest.raises(error):
        rg.rasterize_lines_mask(lines, size_wh, ds)


# ---------------------------------------------------------------- dilation

def test_dilation_radius_zero_is_the_mask_itself():
    m = np.zeros((4, 4), np.uint8)
    assert rg.dilate_mask(m, 0) is m and rg.dilate_mask(m, -3) is m and rg.dilate_mask(m, 0.9) is m


@pytest.mark.parametrize("r", [1, 2, 5])
def test_dilation_is_the_elliptical_element(r):
    m = np.zeros((15, 15), np.uint8)
    m[7, 7] = 1
    out = rg.dilate_mask(m, r)
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1))
    assert np.array_equal(out[7 - r:8 + r, 7 - r:8 + r], kernel) and out.sum() == kernel.sum()
    corner = np.zeros((6, 6), np.uint8)
    corner[0, 0] = 1
    assert np.array_equal(rg.dilate_mask(corner, r), ref_dilate(corner, r))
    assert not rg.dilate_mask(np.zeros((3, 3), np.uint8), r).any()


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16, np.float32, np.float64])
def test_dilation_agrees_with_opencv(rng, dtype):
    m = (rng.random((9, 13)) < 0.1).astype(dtype)
    for r in (1, 3, 21, 10**9):
        expected = cv2.dilate(m, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * min(r, 50) + 1,) * 2))
        out = rg.dilate_mask(m, r)
        assert out.dtype == m.dtype and np.array_equal(out, expected) and out is not m
    strided = rg.dilate_mask(np.asfortranarray(m), 2)
    assert np.array_equal(strided, rg.dilate_mask(m, 2))


def test_dilation_leaves_other_arrays_to_opencv():
    colour = np.zeros((5, 5, 3), np.uint8)
    colour[2, 2] = 1
    assert rg.dilate_mask(colour, 1).shape == (5, 5, 3)
    with pytest.raises(cv2.error):
        rg.dilate_mask(np.zeros((4, 4), bool), 1)
    with pytest.raises(TypeError):
        rg.dilate_mask(np.zeros((4, 4), np.uint8), None)


def test_a_one_dimensional_mask_gets_an_element_no_wider_than_itself():
    # OpenCV reads it as one column; a huge radius must not build a huge element.
    mask = np.array([0, 1, 0, 0, 0], np.uint8)
    expected = cv2.dilate(mask, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (13, 13)))
    for r in (10**5, 10**12):
        assert np.array_equal(rg.dilate_mask(mask, r), expected)
    with pytest.raises(cv2.error):
        rg.dilate_mask([0, 0, 1], 10**12)
    for scalar in (2.0, np.array(3.0)):
        assert np.array_equal(rg.dilate_mask(scalar, 10**12), rg.dilate_mask(scalar, 5))
    umat = cv2.UMat(np.eye(4, 6, dtype=np.uint8))
    assert rg.dilate_mask(umat, 10**12).get().all()


@pytest.mark.parametrize("mask", [2**63, -2**63 - 1, (2**63,), (0.5, 2**64)])
def test_numbers_opencv_cannot_read_raise_its_error(mask):
    # OpenCV's binding reads a Python int as a C long without checking.
    with pytest.raises(cv2.error, match="too large"):
        rg.dilate_mask(mask, 2)
    assert np.array_equal(rg.dilate_mask(2**62, 2), cv2.dilate(2**62, np.ones((5, 5), np.uint8)))
    assert np.array_equal(rg.dilate_mask((1, 2.5), 1), cv2.dilate((1, 2.5), np.ones((3, 3), np.uint8)))


# ------------------------------------------------------------- accumulator

def test_constructor_defaults_and_conversions():
    acc = rg.PixelPRF()
    assert vars(acc) == {"tol_px": 5.0, "score_thresh": 0.3, "downsample": 1, "per_class": True,
                         "class_names": {}, "counts": {0: [0, 0, 0, 0]}, "n_images": 0}
    names = {2: "rail", "3": "river", 1.7: "road"}
    acc = rg.PixelPRF(tol_px=4, score_thresh=1, downsample=-3, per_class=[], class_names=names)
    assert (type(acc.tol_px), acc.downsample, acc.per_class) == (float, 1, False)
    assert list(acc.counts) == [0, 2, 3, 1] and acc.class_names == names and acc.class_names is not names
    names[9] = "x"
    acc.reset()
    assert 9 not in acc.counts
    assert rg.PixelPRF(class_names={0: "any"}).counts == {0: [0, 0, 0, 0]}


def test_class_names_put_in_place_later_are_read_like_a_map():
    class Names(Mapping):
        def __init__(self, d):
            self.d = d

        def __getitem__(self, k):
            return self.d[k]

        def __iter__(self):
            return iter(self.d)

        def __len__(self):
            return len(self.d)

    acc = rg.PixelPRF()
    acc.class_names = Names({4: "road"})
    acc.reset()
    assert list(acc.counts) == [0, 4] and acc._name(4) == "road" and acc._name(5) == "5"
    acc.class_names = None
    with pytest.raises(TypeError):
        acc.reset()


@pytest.mark.parametrize("kwargs, error", [
    ({"class_names": {"x": "a"}}, ValueError), ({"class_names": {(1,): "a"}}, TypeError),
    ({"class_names": [(1, "a")]}, TypeError), ({"tol_px": "5"}, TypeError), ({"downsample": None}, TypeError),
])
def test_constructor_errors(kwargs, error):
    with pytest.raises(error):
        rg.PixelPRF(**kwargs)


@pytest.mark.parametrize("tol, ds, radius", [(5.0, 2, 2), (7.0, 2, 4), (3.0, 2, 2), (1.0, 2, 0), (5.0, 1, 5),
                                             (-4.0, 1, -4), (2.5, 1, 2)])
def test_radius_rounds_half_to_even(tol, ds, radius):
    acc = rg.PixelPRF(tol_px=tol, downsample=ds)
    assert acc.radius == radius and type(acc.radius) is int
    acc.tol_px = tol * 4
    assert acc.radius == round(tol * 4 / ds)


def test_radius_of_a_nan_or_infinite_tolerance_fails_each_add():
    acc = rg.PixelPRF(tol_px=NAN)
    with pytest.raises(ValueError):
        acc.radius
    with pytest.raises(ValueError):
        acc.add([P([(0, 0), (5, 0)], 4)], [], (10, 10))
    assert acc.n_images == 1 and acc.counts == {0: [0, 0, 0, 0], 4: [0, 0, 0, 0]}
    with pytest.raises(OverflowError):
        rg.PixelPRF(tol_px=math.inf).add([], [], (10, 10))


def test_image_without_lines_counts_only_the_image():
    acc = rg.PixelPRF(class_names={5: "x"})
    acc.add([], [], (20, 20))
    assert acc.n_images == 1 and acc.counts == {0: [0, 0, 0, 0], 5: [0, 0, 0, 0]}


def test_score_threshold_selects_the_drawn_predictions():
    line = [(0, 2), (9, 2)]
    for score, drawn in [(0.3, True), (0.29, False), (NAN, False)]:
        acc = rg.PixelPRF(tol_px=0)
        acc.add([P(line, 1, score)], [], (10, 5))
        assert acc.counts[0][1] == (10 if drawn else 0)
    acc = rg.PixelPRF(score_thresh=NAN)
    acc.add([P(line, 1, 1.0), SimpleNamespace(points=line, category_id=1)], [], (10, 5))
    assert acc.counts[0] == [0, 0, 0, 0] and 1 not in acc.counts


def test_buckets_in_order_of_first_appearance():
    acc = rg.PixelPRF()
    ln = [(0, 0), (5, 0)]
    acc.add([P(ln, 3), P(ln, 1), P(ln, 3), P(ln, 0)], [G(ln, 2), G(ln, 3)], (10, 10))
    assert list(acc.counts) == [0, 3, 1, 2]
    acc = rg.PixelPRF(per_class=False, class_names={7: "x"})
    acc.add([P(ln, 3)], [G(ln, 2)], (10, 10))
    assert list(acc.counts) == [0, 7] and acc.counts[0] == [6, 6, 6, 6]


def test_crowd_lines_excuse_predictions_without_counting_as_truth():
    acc = rg.PixelPRF(tol_px=1)
    line = [(0, 3), (9, 3)]
    acc.add([P(line, 1)], [G(line, 1, crowd=True), G([(0, 0), (0, 1)], 4, crowd=True)], (10, 8))
    assert acc.counts[0] == [10, 10, 0, 0] and acc.counts[1] == [10, 10, 0, 0] and acc.counts[4] == [0, 0, 0, 0]


def test_classes_are_scored_apart():
    acc = rg.PixelPRF(tol_px=0)
    line = [(0, 3), (9, 3)]
    acc.add([P(line, 1)], [G(line, 2)], (10, 8))
    assert acc.counts[0] == [10, 10, 10, 10]
    assert acc.counts[1] == [0, 10, 0, 0] and acc.counts[2] == [0, 0, 0, 10]


def test_counts_agree_with_whole_canvas_scoring(rng):
    for trial in range(12):
        W, H = int(rng.integers(20, 90)), int(rng.integers(20, 90))
        ds, tol, thresh = int(rng.integers(1, 4)), float(rng.choice([0.0, 2.0, 5.0, 9.0, 400.0])), 0.3
        preds, gts = random_scene(rng, W, H)
        acc = rg.PixelPRF(tol_px=tol, score_thresh=thresh, downsample=ds)
        acc.add(preds, gts, (W, H))
        assert acc.counts == ref_counts(preds, gts, (W, H), tol, thresh, ds, True), trial


def edge_scene(rng, W, H, n_pred=14, n_gt=10, n_classes=3):
    # Vertices on, just inside and just outside the frame's sides and corners.
    xs, ys = [-3.0, -0.5, 0.0, 0.5, W - 1.0, W - 0.5, W, W + 2.0], [-3.0, -0.5, 0.0, 0.5, H - 1.0, H - 0.5, H, H + 2.0]

    def line():
        n = int(rng.integers(1, 5))
        pts = rng.uniform([0, 0], [W, H], (n, 2))
        for row in pts:
            if rng.random() < 0.7:
                row[0] = rng.choice(xs)
            if rng.random() < 0.7:
                row[1] = rng.choice(ys)
        return pts

    preds = [P(line(), int(rng.integers(1, n_classes + 1)), float(rng.random())) for _ in range(n_pred)]
    gts = [G(line(), int(rng.integers(1, n_classes + 1)), bool(rng.random() < 0.3)) for _ in range(n_gt)]
    return preds, gts


@pytest.mark.parametrize("kind", ["edges", "wide", "no preds", "no truth", "crowd only", "single pixels"])
def test_counts_agree_with_whole_canvas_scoring_on_hard_scenes(rng, kind):
    for trial in range(8):
        W, H = int(rng.integers(5, 300)), int(rng.integers(5, 120))
        if kind == "edges":
            preds, gts = edge_scene(rng, W, H)
        else:
            preds, gts = random_scene(rng, W, H, n_pred=25, n_gt=20)
        if kind == "no preds":
            preds = []
        if kind == "no truth":
            gts = []
        if kind == "crowd only":
            gts = [G(g.points, g.category_id, True) for g in gts]
        if kind == "single pixels":
            preds = [P(p.points[:1], p.category_id, p.score) for p in preds]
            gts = [G(g.points[:1], g.category_id, g.iscrowd) for g in gts]
        ds = int(rng.choice([1, 1, 2, 3, 7]))
        for tol in (0.0, float(rng.integers(1, 12)), float(rng.integers(0, (W + H) // ds + 4))):
            acc = rg.PixelPRF(tol_px=tol, downsample=ds)
            acc.add(preds, gts, (W, H))
            assert acc.counts == ref_counts(preds, gts, (W, H), tol, 0.3, ds, True), (kind, trial, W, H, ds, tol)


def test_a_radius_beyond_the_canvas_spans_it(rng):
    preds, gts = random_scene(rng, 40, 30)
    wide, huge = rg.PixelPRF(tol_px=200), rg.PixelPRF(tol_px=1e300)
    wide.add(preds, gts, (40, 30))
    huge.add(preds, gts, (40, 30))
    assert huge.counts == wide.counts == ref_counts(preds, gts, (40, 30), 200, 0.3, 1, True)


@pytest.mark.parametrize("tol, ds", [(0.0, 1), (1.0, 2), (-1.0, 1), (-3.0, 5), (-2.0, 1)])
def test_a_radius_of_zero_or_less_counts_exact_overlap(rng, tol, ds):
    preds, gts = random_scene(rng, 60, 40)
    preds += [P(g.points, g.category_id) for g in gts[:3]]
    acc = rg.PixelPRF(tol_px=tol, downsample=ds)
    acc.add(preds, gts, (60, 40))
    assert acc.radius <= 0 and acc.counts[0][0] > 0
    assert acc.counts == ref_counts(preds, gts, (60, 40), tol, 0.3, ds, True)


def test_adding_twice_doubles_every_counter(rng):
    preds, gts = random_scene(rng, 50, 40)
    acc = rg.PixelPRF()
    acc.add(preds, gts, (50, 40))
    once = {k: list(v) for k, v in acc.counts.items()}
    old = acc.counts
    acc.reset()
    assert old == once
    acc.add(preds, gts, (50, 40))
    acc.add(preds, gts, (50, 40))
    assert acc.n_images == 2 and acc.counts == {k: [2 * x for x in v] for k, v in once.items()}


def test_add_errors_before_and_after_counting():
    acc = rg.PixelPRF()
    with pytest.raises(TypeError):
        acc.add([P([(0, 0), (1, 1)])], [], [10, 10])
    with pytest.raises(AttributeError, match="points"):
        acc.add([{"points": [(0, 0)], "category_id": 1}], [], (10, 10))
    assert acc.n_images == 0 and list(acc.counts) == [0]
    with pytest.raises(TypeError):
        acc.add([P([(0, 0), (1, 1)], 6)], [], ("w", 10))
    assert acc.n_images == 1 and acc.counts == {0: [0, 0, 0, 0], 6: [0, 0, 0, 0]}
    with pytest.raises(MemoryError):
        acc.add([], [], (10**6, 10**6))


def test_accumulate_adds_one_bucket():
    acc = rg.PixelPRF(tol_px=0, class_names={2: "b"})
    acc._accumulate(2, [np.array([[0.0, 0.0], [4.0, 0.0]])], [[(0, 0), (2, 0)]], [], (5, 5))
    assert acc.counts[2] == [3, 5, 3, 3] and acc.counts[0] == [0, 0, 0, 0]
    with pytest.raises(KeyError):
        acc._accumulate(3, [], [], [], (5, 5))


def test_accumulator_pickles():
    acc = rg.PixelPRF(class_names={1: "road"})
    acc.add([P([(0, 0), (5, 0)])], [G([(0, 1), (5, 1)])], (10, 10))
    back = pickle.loads(pickle.dumps(acc))
    assert vars(back) == vars(acc) and back.summarize() == acc.summarize()


# ----------------------------------------------------------------- summary

def test_summary_of_an_empty_accumulator():
    out = rg.PixelPRF(class_names={2: "b", 1: "a"}).summarize()
    assert list(out) == ["pixel/precision", "pixel/recall", "pixel/f1", "pixel/a/precision", "pixel/a/recall",
                         "pixel/a/f1", "pixel/b/precision", "pixel/b/recall", "pixel/b/f1"]
    assert all(math.isnan(v) for v in out.values())
    assert list(rg.PixelPRF(per_class=False, class_names={1: "a"}).summarize()) == [
        "pixel/precision", "pixel/recall", "pixel/f1"]


def test_summary_nan_rules():
    line = [(0, 3), (9, 3)]
    only_gt = rg.pixel_prf([], [G(line)], (10, 8), per_class=False)
    assert math.isnan(only_gt["pixel/precision"]) and only_gt["pixel/recall"] == 0.0 and math.isnan(only_gt["pixel/f1"])
    only_pred = rg.pixel_prf([P(line)], [], (10, 8), per_class=False)
    assert only_pred["pixel/precision"] == 0.0 and math.isnan(only_pred["pixel/recall"])
    exact = rg.pixel_prf([P(line)], [G(line)], (10, 8))
    assert all(v == 1.0 for v in exact.values()) and len(exact) == 6
    miss = rg.pixel_prf([P(line)], [G([(0, 7), (9, 7)])], (10, 8), tol_px=1, per_class=False)
    assert list(miss.values()) == [0.0, 0.0, 0.0]


def test_summary_orders_buckets_numerically_and_names_them():
    acc = rg.PixelPRF(class_names={1: "road", "3": "three", 5: 55})
    ln = [(0, 0), (5, 0)]
    acc.add([P(ln, 12), P(ln, 3), P(ln, 1)], [], (10, 10))
    keys = list(acc.summarize())
    assert keys[3::3] == ["pixel/road/precision", "pixel/3/precision", "pixel/55/precision", "pixel/12/precision"]
    assert len(keys) == 15 and acc._name(5) == "55" and acc._name(-1) == "-1" and acc._name(3.7) == "3"
    with pytest.raises(TypeError):
        acc._name("3")


def test_summary_shared_names_and_slashes():
    acc = rg.PixelPRF(tol_px=0, class_names={1: "a/b", 2: "a/b"})
    acc.add([P([(0, 0), (5, 0)], 2)], [G([(0, 0), (5, 0)], 2)], (10, 10))
    out = acc.summarize()
    assert list(out)[3:] == ["pixel/a/b/precision", "pixel/a/b/recall", "pixel/a/b/f1"]
    assert out["pixel/a/b/precision"] == 1.0
    again = acc.summarize()
    assert list(again) == list(out) and all(same(out[k], again[k]) for k in out)


def test_pixel_prf_is_one_accumulator_pass(rng):
    preds, gts = random_scene(rng, 60, 50)
    acc = rg.PixelPRF(tol_px=3, downsample=2, class_names={1: "x"})
    acc.add(preds, gts, (60, 50))
    one = rg.pixel_prf(preds, gts, (60, 50), 3, 0.3, 2, True, {1: "x"})
    expected = acc.summarize()
    assert list(one) == list(expected) and all(same(one[k], expected[k]) for k in one)
    for bad in [dict(size_wh=[60, 50]), dict(class_names=[(1, "x")]), dict(tol_px="3"), dict(downsample=None)]:
        kwargs = dict(preds=preds, gts=gts, size_wh=(60, 50)) | bad
        with pytest.raises(TypeError):
            rg.pixel_prf(**kwargs)


@pytest.mark.parametrize("num, den, value", [(3, 0, NAN), (3, -1, NAN), (0, 4, 0.0), (3, 4, 0.75), (2.9, 4.5, 0.5)])
def test_ratio(num, den, value):
    assert same(rg._ratio(num, den), value)


@pytest.mark.parametrize("p, r, value", [(0.0, 0.0, 0.0), (NAN, 1.0, NAN), (0.5, 1.0, 2 / 3), (1, 1, 1.0)])
def test_f1(p, r, value):
    assert same(rg._f1(p, r), value)
    with pytest.raises(TypeError):
        rg._f1("0.5", 1.0)
