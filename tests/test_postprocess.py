"""Output decoding: per-image records, Chamfer suppression, batch entries."""
import collections
import warnings

import numpy as np
import pytest
import torch

from ostrel_trazel import geometry as G
from ostrel_trazel.infer import postprocess as pp
from ostrel_trazel.labelspace import ClassSpec, LabelSpace
from tests.loading import import_without, run_python

TABLE = np.array([0, 2, 3, 4])  # category ids 1..3 with 2, 3 and 4 vertices


@pytest.fixture
def labelspace():
    return LabelSpace("t", 4, [ClassSpec(1, "fence", 2, (255, 0, 0)), ClassSpec(2, "road", 3, (0, 255, 0)),
                               ClassSpec(3, "river", 4, (0, 0, 255))])


def logit(p):
    p = np.asarray(p, dtype=np.float64)
    with np.errstate(divide="ignore"):
        return np.log(p / (1 - p))


def decode(prob, points, table=TABLE, frame=(100, 100), affine=None, score=0.3, max_det=None, nms=0.0,
           straighten=False, all_pmax=False):
    return pp._decode_image(np.asarray(prob, dtype=np.float64), np.asarray(points, dtype=np.float32), table,
                            frame, affine, score, max_det, nms, straighten, all_pmax)


def lines_at(*offsets, p=4):
    """Horizontal vertex slots (canvas fractions), one query per y offset."""
    x = np.linspace(0.1, 0.5, p)
    return np.stack([np.stack([x, np.full(p, y)], axis=1) for y in offsets]).astype(np.float32)


def one_hot(scores, cls=0, k=3):
    prob = np.zeros((len(scores), k))
    prob[:, cls] = scores
    return prob


# ------------------------------------------------------------------ module

def test_public_names():
    assert pp.__all__ == ["NMS_SAMPLES", "chamfer_nms", "gt_from_meta", "postprocess", "postprocess_batch"]
    assert pp.NMS_SAMPLES == 32 and type(pp.NMS_SAMPLES) is int


def test_module_does_not_import_torch():
    r = run_python("import sys; import ostrel_trazel.infer.postprocess; print('torch' in sys.modules)")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


def test_loading_fails_without_a_geometry_name():
    out = import_without("ostrel_trazel.infer.postprocess", "ostrel_trazel.geometry", "straighten")
    assert out.startswith("refused: cannot import name 'straighten'")


# ------------------------------------------------------------- conversions

def test_sigmoid_is_stable_and_exact():
    x = np.array([0, np.inf, -np.inf, 1000, -1000, np.nan])
    with warnings.catch_warnings(), np.errstate(over="raise", invalid="raise", divide="raise"):
        warnings.simplefilter("error")
        out = pp._sigmoid(x)
    np.testing.assert_array_equal(out, [0.5, 1.0, 0.0, 1.0, 0.0, np.nan])
    # Equal, bit for bit, to the same formula in NumPy.
    x = np.random.default_rng(0).normal(0, 8, (7, 5, 3)).astype(np.float32)
    x64 = x.astype(np.float64)
    want = np.where(x64 >= 0, 1.0 / (1.0 + np.exp(-np.abs(x64))),
                    np.exp(-np.abs(x64)) / (1.0 + np.exp(-np.abs(x64))))
    got = pp._sigmoid(x)
    assert got.dtype == np.float64 and got.shape == x.shape
    np.testing.assert_array_equal(got, want)


def test_sigmoid_needs_astype():
    with pytest.raises(AttributeError):
        pp._sigmoid([0.0, 1.0])


def test_to_numpy_conversions():
    a32 = np.zeros((2, 3), dtype=np.float32)
    assert pp._to_numpy(a32) is a32
    a64 = np.arange(6.0).reshape(2, 3)
    out = pp._to_numpy(a64)
    assert out.dtype == np.float32 and out is not a64 and out.shape == (2, 3)
    t = torch.arange(6.0, requires_grad=True).reshape(2, 3).to(torch.bfloat16)
    out = pp._to_numpy(t)
    assert isinstance(out, np.ndarray) and out.dtype == np.float32
    np.testing.assert_array_equal(out, np.arange(6.0).reshape(2, 3))
    assert pp._to_numpy([[1, 2]]).dtype == np.float32


def test_to_numpy_member_lookup():
    class Detached:  # what detach returns: no cpu, no float
        def __array__(self, dtype=None):
            return np.ones(3)

    class Fake:
        def detach(self):
            return Detached()

    np.testing.assert_array_equal(pp._to_numpy(Fake()), np.ones(3, dtype=np.float32))

    class Broken:
        @property
        def detach(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        pp._to_numpy(Broken())


# ------------------------------------------------------- per-image decoder

def test_record_layout_and_kinds():
    prob = np.array([[0.1, 0.9, 0.2]])
    dets = decode(prob, lines_at(0.5))
    assert len(dets) == 1
    d = dets[0]
    assert list(d) == ["category_id", "score", "points"]
    assert type(d["category_id"]) is int and d["category_id"] == 2
    assert type(d["score"]) is float and d["score"] == 0.9
    assert d["points"].dtype == np.float64 and d["points"].shape == (3, 2)


@pytest.mark.parametrize("prob, points, shapes", [
    (np.zeros(5), np.zeros((5, 4, 2)), "prob (5,), points (5, 4, 2)"),
    (np.zeros((5, 3)), np.zeros((5, 4)), "prob (5, 3), points (5, 4)"),
    (np.zeros((5, 3)), np.zeros((6, 4, 2)), "prob (5, 3), points (6, 4, 2)"),
    (np.zeros((5, 3)), np.zeros((5, 4, 3)), "prob (5, 3), points (5, 4, 3)"),
])
def test_decoder_shape_errors(prob, points, shapes):
    with pytest.raises(ValueError, match=r"^bad per-image shapes " + shapes.replace("(", r"\(").replace(")", r"\)")):
        decode(prob, points)


def test_empty_image_comes_before_the_class_count():
    assert decode(np.zeros((0, 3)), np.zeros((0, 4, 2)), table=[0]) == []
    assert decode(np.zeros((5, 0)), np.zeros((5, 4, 2)), table=[0]) == []
    with pytest.raises(ValueError, match=r"^pred_logits has 3 classes but the labelspace has 2$"):
        decode(np.zeros((5, 3)), np.zeros((5, 4, 2)), table=[0, 2, 2])


def test_scores_threshold_ties_and_nan():
    prob = np.array([
        [0.3, 0.1, 0.1],    # exactly at the threshold: decoded
        [0.29, 0.1, 0.1],   # below
        [0.5, 0.5, 0.1],    # tied classes: the lower id
        [0.8, np.nan, 0.1],  # NaN score: dropped
        [0.1, 0.1, 0.5],    # same score as query 2: after it
    ])
    dets = decode(prob, lines_at(0.1, 0.2, 0.3, 0.4, 0.5))
    assert [(d["category_id"], d["score"]) for d in dets] == [(1, 0.5), (3, 0.5), (1, 0.3)]
    assert decode(prob, lines_at(0.1, 0.2, 0.3, 0.4, 0.5), score=0.9) == []


@pytest.mark.parametrize("max_det, count", [(None, 4), (0, 4), (-3, 4), (1, 1), (2.9, 2), (True, 1)])
def test_max_det(max_det, count):
    prob = one_hot([0.9, 0.8, 0.7, 0.6])
    dets = decode(prob, lines_at(0.1, 0.3, 0.5, 0.7), max_det=max_det)
    assert [d["score"] for d in dets] == [0.9, 0.8, 0.7, 0.6][:count]


def test_frame_scale_and_vertex_counts():
    pts = lines_at(0.5, 0.5, 0.5, p=4)
    prob = np.eye(3) * 0.9
    dets = decode(prob, pts, frame=(99.6, 50, "ignored"))
    assert [len(d["points"]) for d in dets] == [2, 3, 4]
    np.testing.assert_array_equal(dets[2]["points"], pts[2].astype(np.float64) * [99.0, 50.0])
    # A count above P keeps all P slots; all_pmax keeps them whatever the count.
    assert len(decode(prob[2:], pts[:1], table=[0, 2, 3, 9])[0]["points"]) == 4
    assert [len(d["points"]) for d in decode(prob, pts, all_pmax=True)] == [4, 4, 4]


def test_straightening_and_canonical_order():
    bent = np.array([[[0.9, 0.1], [0.5, 0.3], [0.4, 0.3], [0.1, 0.1]]], dtype=np.float32)  # right to left
    prob = [[0.9, 0.0, 0.0]]  # the two-vertex class
    line = bent[0].astype(np.float64) * 100
    kept = decode(prob, bent, all_pmax=True)[0]["points"]
    np.testing.assert_array_equal(kept, G.canonicalize(line))
    assert kept[0, 0] < kept[-1, 0]
    straight = decode(prob, bent, all_pmax=True, straighten=True)[0]["points"]
    np.testing.assert_array_equal(straight, G.canonicalize(G.straighten(line)))
    # Without all_pmax the class keeps 2 vertices, which straighten leaves as they are.
    two = decode(prob, bent, straighten=True)[0]["points"]
    np.testing.assert_array_equal(two, G.canonicalize(line[:2]))
    # Only two-vertex classes are straightened.
    three = decode([[0.0, 0.9, 0.0]], bent, straighten=True)[0]["points"]
    np.testing.assert_array_equal(three, G.canonicalize(line[:3]))


@pytest.mark.parametrize("affine", [
    [[2.0, 0.0, 10.0], [0.0, 3.0, -5.0]],
    np.array([[0.0, 1.0, 1.0], [1.0, 0.0, 2.0], [0.0, 0.0, 1.0]], dtype=np.float32),
])
def test_affine_maps_to_image_pixels(affine):
    pts = lines_at(0.2)
    d = decode([[0.0, 0.0, 0.9]], pts, affine=affine)[0]
    want = G.canonicalize(G.transform_points(pts[0].astype(np.float64) * 100, np.asarray(affine, np.float64)))
    np.testing.assert_array_equal(d["points"], want)


def test_bad_affine_raises_like_transform_points():
    with pytest.raises(ValueError, match=r"^transform_points: M must be 2x3 or 3x3, got \(3, 2\)$"):
        decode([[0.9, 0.0, 0.0]], lines_at(0.2), affine=np.zeros((3, 2)))
    # Nothing decoded, nothing mapped.
    assert decode([[0.1, 0.0, 0.0]], lines_at(0.2), affine=np.zeros((3, 2))) == []


@pytest.mark.parametrize("kwargs, error", [
    (dict(score="0.3"), TypeError),
    (dict(max_det="3"), TypeError),
    (dict(max_det=float("inf")), OverflowError),
    (dict(nms=None), TypeError),
    (dict(frame=[100, 100]), TypeError),
    (dict(frame=(100,)), IndexError),
    (dict(frame=("100", 100)), TypeError),
    (dict(frame=(float("nan"), 100)), ValueError),
])
def test_decoder_argument_errors(kwargs, error):
    with pytest.raises(error):
        decode([[0.9, 0.0, 0.0]], lines_at(0.2), **kwargs)


def test_frame_entries_are_read_only_for_candidates():
    assert decode([[0.1, 0.0, 0.0]], lines_at(0.2), frame=(100,)) == []


def test_suppression_in_output_pixels_before_straightening():
    # Two lines of one class 10 model pixels apart, 20 after the affine.
    pts = lines_at(0.2, 0.3)
    prob = one_hot([0.9, 0.8])
    assert len(decode(prob, pts, nms=15.0)) == 1
    assert len(decode(prob, pts, nms=15.0, affine=[[2, 0, 0], [0, 2, 0]])) == 2
    assert len(decode(one_hot([0.9, 0.8], cls=0) + one_hot([0, 0.85], cls=1), pts, nms=15.0)) == 2


def test_inputs_are_only_read():
    prob = np.array([[0.9, 0.1, 0.0], [0.8, 0.0, 0.0]])
    pts = lines_at(0.9, 0.1)
    affine = np.eye(3)
    copies = prob.copy(), pts.copy(), affine.copy()
    dets = pp._decode_image(prob, pts, TABLE, (10, 10), affine, 0.3, None, 1.0, True, False)
    for before, after in zip(copies, (prob, pts, affine)):
        np.testing.assert_array_equal(before, after)
    assert not any(np.shares_memory(d["points"], a) for d in dets for a in (prob, pts, affine))


# ------------------------------------------------------- Chamfer suppression

def det(cid, y, x0=0.0, x1=100.0, score=0.5):
    return {"category_id": cid, "score": score, "points": np.array([[x0, y], [x1, y]])}


def ids(items):
    return [id(x) for x in items]


def test_nms_greedy_walk():
    a, b, c = det(1, 0.0), det(1, 4.0), det(1, 8.0)  # b near a and c; c 8 from a
    assert ids(pp.chamfer_nms([a, b, c], 5.0)) == ids([a, c])
    # Other classes never suppress; thresholds <= 0 keep everything.
    other = det(2, 0.0)
    assert ids(pp.chamfer_nms([a, other], 5.0)) == ids([a, other])
    assert ids(pp.chamfer_nms([a, b, c], 0.0)) == ids([a, b, c])


def test_nms_threshold_is_strict():
    a, b = det(1, 0.0), det(1, 5.0)  # every nearest sample exactly 5 apart
    assert G.chamfer_distance(a["points"], b["points"], n_samples=32) == 5.0
    assert ids(pp.chamfer_nms([a, b], 5.0)) == ids([a, b])
    assert ids(pp.chamfer_nms([a, b], np.nextafter(5.0, 6.0))) == ids([a])
    assert ids(pp.chamfer_nms([a, b], float("nan"))) == ids([a, b])


def test_nms_returns_new_lists_without_reading():
    junk = [object(), None]
    out = pp.chamfer_nms(junk, -1.0)
    assert out == junk and out is not junk
    single = [det(1, 0.0)]
    out = pp.chamfer_nms(single, 5.0)
    assert ids(out) == ids(single) and out is not single


@pytest.mark.parametrize("dets, error", [
    ((det(1, 0.0), det(1, 1.0)), TypeError),
    (None, TypeError),
    ([det(1, 0.0), collections.OrderedDict(det(1, 1.0))], TypeError),
    ([det(1, 0.0), {"points": np.zeros((2, 2))}], KeyError),
    ([{"category_id": 1}, det(1, 1.0)], KeyError),
])
def test_nms_errors(dets, error):
    with pytest.raises(error):
        pp.chamfer_nms(dets, 5.0)


def test_nms_points_read_only_for_compared_pairs():
    assert len(pp.chamfer_nms([{"category_id": 1}, {"category_id": 2}], 5.0)) == 2
    with pytest.raises(ValueError, match="^chamfer_distance: n_samples must be >= 1, got 0$"):
        pp.chamfer_nms([det(1, 0.0), det(1, 1.0)], 5.0, n_samples=0.5)


def random_lines(rng, count):
    lines = []
    for _ in range(count):
        kind = rng.integers(0, 12)
        n = int(rng.integers(1, 7))
        start = rng.uniform(0, 60, 2)
        line = start + np.cumsum(rng.normal(0, 6, (n, 2)), axis=0)
        if kind == 0:
            line = np.zeros((0, 2))
        elif kind == 1:
            line[0, 0] = np.nan
        elif kind == 2:
            line = line * 1e120
        elif kind == 3:
            line = np.repeat(line[:1], 3, axis=0)
        lines.append(line)
    return lines


def test_nms_decisions_equal_chamfer_distance():
    """The pruned walk on reused samples decides exactly as chamfer_distance does."""
    rng = np.random.default_rng(1)
    for _ in range(40):
        lines = random_lines(rng, 30)
        dets = [{"category_id": int(rng.integers(1, 3)), "points": p} for p in lines]
        n = int(rng.choice([1, 2, 7, 32]))
        # Thresholds right at pair distances put every margin to the test.
        dists = [G.chamfer_distance(lines[i], lines[j], n_samples=n) for i in range(5) for j in range(5, 10)]
        finite = [d for d in dists if np.isfinite(d) and d > 0] or [10.0]
        for thresh in (rng.choice(finite), np.nextafter(rng.choice(finite), np.inf), rng.uniform(1, 40)):
            want = []
            for d in dets:
                if not any(k["category_id"] == d["category_id"] and
                           G.chamfer_distance(k["points"], d["points"], n_samples=n) < thresh for k in want):
                    want.append(d)
            got = pp.chamfer_nms(dets, thresh, n)
            assert [id(d) for d in got] == [id(d) for d in want]


# ------------------------------------------------------------- postprocess

def outputs_of(prob, points):
    return {"pred_logits": torch.tensor(logit(prob), dtype=torch.float32),
            "pred_points": torch.tensor(points, dtype=torch.float32)}


def test_postprocess_decodes_each_image(labelspace):
    prob = np.stack([one_hot([0.9, 0.2, 0.7], cls=2), one_hot([0.4, 0.95, 0.1], cls=1)])
    pts = np.stack([lines_at(0.1, 0.5, 0.9), lines_at(0.2, 0.4, 0.6)])
    out = outputs_of(prob, pts)
    out["aux_outputs"] = [object()]
    res = pp.postprocess(out, labelspace, (200, 100), nms_chamfer_px=0)
    assert [[(d["category_id"], len(d["points"])) for d in img] for img in res] == [[(3, 4), (3, 4)],
                                                                                   [(2, 3), (2, 3)]]
    np.testing.assert_allclose([d["score"] for d in res[1]], [0.95, 0.4], rtol=1e-6)
    np.testing.assert_allclose(res[0][1]["points"][:, 1], 90.0, rtol=1e-6)


def test_postprocess_per_image_affines(labelspace):
    out = outputs_of(np.stack([one_hot([0.9], cls=2)] * 2), np.stack([lines_at(0.5)] * 2))
    m = [[1.0, 0.0, 1000.0], [0.0, 1.0, 0.0]]
    a, b = pp.postprocess(out, labelspace, (99.9, 50.5), [None, m])
    np.testing.assert_array_equal(b[0]["points"], a[0]["points"] + [1000.0, 0.0])
    np.testing.assert_allclose(a[0]["points"][:, 1], 0.5 * 50, rtol=1e-6)
    np.testing.assert_allclose(a[0]["points"][-1, 0], 0.5 * 99, rtol=1e-6)


def test_postprocess_accepts_gradient_tensors_and_arrays(labelspace):
    logits = torch.tensor(logit(one_hot([0.9, 0.8])), requires_grad=True).to(torch.float16)
    pts = torch.tensor(lines_at(0.1, 0.9), requires_grad=True)
    res = pp.postprocess({"pred_logits": logits[None], "pred_points": pts[None]}, labelspace, (10, 10),
                         nms_chamfer_px=0)
    assert len(res[0]) == 2
    res = pp.postprocess({"pred_logits": logit(one_hot([0.9]))[None].tolist(),
                          "pred_points": lines_at(0.1)[None]}, labelspace, (10, 10))
    assert len(res[0]) == 1


def test_postprocess_empty_batch(labelspace):
    out = {"pred_logits": np.zeros((0, 5, 7)), "pred_points": np.zeros((0, 5, 4, 2))}
    assert pp.postprocess(out, labelspace, (10, 10)) == []


@pytest.mark.parametrize("logits, points, shapes", [
    ((2, 5, 3), (2, 6, 4, 2), r"\(2, 5, 3\) and \(2, 6, 4, 2\)"),
    ((2, 5, 3), (2, 5, 4, 3), r"\(2, 5, 3\) and \(2, 5, 4, 3\)"),
    ((5, 3), (5, 4, 2), r"\(5, 3\) and \(5, 4, 2\)"),
])
def test_postprocess_shape_errors(labelspace, logits, points, shapes):
    out = {"pred_logits": np.zeros(logits), "pred_points": np.zeros(points)}
    with pytest.raises(ValueError, match=r"^outputs must be pred_logits \(B, N, K\) and pred_points "
                                         r"\(B, N, P, 2\); got " + shapes + "$"):
        pp.postprocess(out, labelspace, (10, 10))


def test_postprocess_argument_errors(labelspace):
    good = {"pred_logits": np.zeros((2, 5, 3)), "pred_points": np.zeros((2, 5, 4, 2))}
    with pytest.raises(ValueError, match=r"^to_image_px has 1 entries for a batch of 2$"):
        pp.postprocess(good, labelspace, (10, 10), [None])
    with pytest.raises(KeyError, match="pred_points"):
        pp.postprocess({"pred_logits": good["pred_logits"]}, labelspace, (10, 10))
    for kwargs in (dict(to_image_px=(None, None)), dict(frame_wh=[10, 10]), dict(max_det="40"),
                   dict(score_thresh="0.3"), dict(outputs=collections.OrderedDict(good))):
        args = dict(outputs=good, labelspace=labelspace, frame_wh=(10, 10))
        args.update(kwargs)
        with pytest.raises(TypeError):
            pp.postprocess(**args)
    with pytest.raises(IndexError):
        pp.postprocess(good, labelspace, (10,))
    with pytest.raises(AttributeError):
        pp.postprocess(good, object(), (10, 10))
    with pytest.raises(ValueError, match="^pred_logits has 3 classes but the labelspace has 2$"):
        pp.postprocess(good, type("L", (), {"n_points_table": [0, 2, 2]})(), (10, 10))


def reference_decode(prob, points, table, frame, affine, score_thresh, max_det, nms, straighten):
    """The decoding written plainly with NumPy and the geometry functions."""
    scores, cls = prob.max(axis=1), prob.argmax(axis=1)
    cand = np.nonzero(scores >= score_thresh)[0]
    order = cand[np.argsort(-scores[cand], kind="stable")][:max_det]
    dets = []
    for i in order:
        cid = int(cls[i]) + 1
        line = (points[i].astype(np.float64) * [float(frame[0]), float(frame[1])])[: int(table[cid])]
        if affine is not None:
            line = G.transform_points(line, np.asarray(affine, np.float64))
        dets.append({"category_id": cid, "score": float(scores[i]), "points": G.as_points(line)})
    kept = []
    for d in dets:
        if not any(k["category_id"] == d["category_id"] and
                   G.chamfer_distance(k["points"], d["points"], n_samples=32) < nms for k in kept):
            kept.append(d)
    for d in kept:
        line = d["points"]
        if straighten and table[d["category_id"]] == 2:
            line = G.straighten(line)
        d["points"] = G.canonicalize(line)
    return kept


def test_postprocess_equals_plain_decoding(labelspace):
    rng = np.random.default_rng(3)
    B, N, K, P = 3, 60, 3, 4
    logits = rng.normal(0, 2, (B, N, K)).astype(np.float32)
    logits[0, 3] = np.nan
    logits[1, 5:9] = logits[1, 4]  # tied scores
    start = rng.uniform(0, 1, (B, N, 1, 2))
    points = (start + np.cumsum(rng.normal(0, 0.02, (B, N, P, 2)), axis=2)).astype(np.float32)
    points[1, 10:20] = points[1, 0] + rng.normal(0, 0.003, (10, P, 2))  # near-duplicates
    affines = [None, [[2.0, 0.1, 5.0], [0.0, 2.0, 1.0]], np.eye(3)]
    res = pp.postprocess({"pred_logits": logits, "pred_points": points}, labelspace, (320, 240), affines,
                         score_thresh=0.4, max_det=25, nms_chamfer_px=12.0)
    prob = pp._sigmoid(logits)
    for b in range(B):
        want = reference_decode(prob[b], points[b], labelspace.n_points_table, (320, 240), affines[b],
                                0.4, 25, 12.0, True)
        assert [(d["category_id"], d["score"]) for d in res[b]] == [(d["category_id"], d["score"]) for d in want]
        for got, exp in zip(res[b], want):
            np.testing.assert_array_equal(got["points"], exp["points"])
    assert sum(len(r) for r in res) < B * 25  # suppression did remove some


def test_decoder_suppression_at_exact_distances():
    """Thresholds equal to a pair's distance, or just above it, decide as chamfer_distance does."""
    rng = np.random.default_rng(5)
    N, P = 40, 4
    prob = np.zeros((N, 3))
    prob[np.arange(N), rng.integers(0, 3, N)] = np.linspace(0.99, 0.5, N)
    points = (rng.uniform(0, 1, (N, 1, 2)) + np.cumsum(rng.normal(0, 0.05, (N, P, 2)), axis=1)).astype(np.float32)
    lines = [G.as_points(points[i].astype(np.float64) * 300.0) for i in range(N)]
    for i, j in [(0, 1), (2, 7), (3, 30), (10, 11)]:
        d = G.chamfer_distance(lines[i][: TABLE[prob[i].argmax() + 1]], lines[j][: TABLE[prob[j].argmax() + 1]],
                               n_samples=32)
        for thresh in (d, np.nextafter(d, np.inf)):
            got = decode(prob, points, frame=(300, 300), nms=thresh, straighten=True)
            want = reference_decode(prob, points, TABLE, (300, 300), None, 0.3, None, thresh, True)
            assert [d["score"] for d in got] == [d["score"] for d in want]


# ------------------------------------------------------- dataset batches

def batch_outputs(B, n=2):
    prob = np.stack([one_hot(np.linspace(0.9, 0.5, n), cls=2)] * B) if B else np.zeros((0, n, 3))
    pts = np.stack([lines_at(*np.linspace(0.1, 0.9, n))] * B) if B else np.zeros((0, n, 4, 2))
    return {"pred_logits": logit(prob) if B else prob, "pred_points": pts}


class Line:
    def __init__(self, category_id, points, **kw):
        self.category_id, self.points = category_id, points
        self.__dict__.update(kw)


def test_batch_predictions_and_ground_truth(labelspace):
    metas = [{"frame_size": [100, 50], "to_image_px": [[1, 0, 10], [0, 1, 0]],
              "gt": [{"category_id": 2.0, "points": [[0, 0], [1, 1]]}, Line("3", [[5, 5], [6, 6], [7, 7]], iscrowd=1),
                     Line(1, np.zeros((2, 3))), collections.OrderedDict(category_id=1, points=[[1, 2], [3, 4]],
                                                                       iscrowd=0)]},
             {"frame_size": (100.7, 50)}]
    preds, gts = pp.postprocess_batch(batch_outputs(2), metas, labelspace)
    assert [len(p) for p in preds] == [2, 2]
    np.testing.assert_allclose(preds[0][0]["points"][:, 1], 5.0, rtol=1e-6)
    np.testing.assert_allclose(preds[0][0]["points"] - preds[1][0]["points"], [[10, 0]] * 4, atol=1e-5)
    assert gts[1] == []
    assert [(g["category_id"], type(g["category_id"]), g["iscrowd"]) for g in gts[0]] == [
        (2, int, False), (3, int, True), (1, int, False), (1, int, False)]
    assert all(list(g) == ["category_id", "points", "iscrowd"] for g in gts[0])
    assert gts[0][2]["points"].shape == (2, 2) and gts[0][1]["points"].dtype == np.float64


@pytest.mark.parametrize("metas, gts", [
    ([{"frame_size": (10, 10)}, {"frame_size": (10, 10), "gt": None}], None),
    ([{"frame_size": (10, 10), "gt": []}, {"frame_size": (10, 10), "gt": []}], [[], []]),
])
def test_batch_ground_truth_presence(labelspace, metas, gts):
    assert pp.postprocess_batch(batch_outputs(2), metas, labelspace)[1] == gts


def test_empty_dataset_batch(labelspace):
    assert pp.postprocess_batch(batch_outputs(0), [], labelspace) == ([], None)


@pytest.mark.parametrize("cfg, count, straight", [
    (None, 5, True), ({}, 5, True), ({"other": 1}, 5, True),
    ({"score_thresh": "0.75"}, 3, True), ({"max_det": None, "score_thresh": 0.0}, 8, True),
    ({"max_det": 2.5}, 2, True), ({"straighten_2pt": None}, 5, False), ({"nms_chamfer_px": "1000"}, 1, True),
])
def test_batch_settings(labelspace, cfg, count, straight):
    out = batch_outputs(1, n=8)
    prob = np.full((8, 3), 0.1)
    prob[:, 0] = [0.95, 0.9, 0.8, 0.7, 0.6, 0.2, 0.2, 0.2]  # the two-vertex class
    out["pred_logits"][0] = logit(prob)
    bent = np.array([[0.1, 0.1], [0.2, 0.3], [0.3, 0.3], [0.4, 0.1]])
    out["pred_points"][0] = bent + np.arange(8)[:, None, None] * [0, 0.3]  # 30 px apart
    copy = dict(cfg) if cfg else cfg
    preds, _ = pp.postprocess_batch(out, [{"frame_size": (100, 100)}], labelspace, cfg, True)
    assert cfg == copy
    assert len(preds[0]) == count
    assert all(len(d["points"]) == (2 if straight else 4) for d in preds[0])


@pytest.mark.parametrize("args, error, match", [
    ((batch_outputs(2), [{"frame_size": (1, 1)}] * 3), ValueError, "^3 metas for a batch of 2$"),
    ((batch_outputs(1), ({"frame_size": (1, 1)},)), TypeError, "metas"),
    ((collections.OrderedDict(batch_outputs(1)), [{"frame_size": (1, 1)}]), TypeError, "outputs"),
    ((batch_outputs(1), [{}]), KeyError, "frame_size"),
    ((batch_outputs(1), [{"frame_size": (1, 2, 3)}]), ValueError, "too many values"),
    ((batch_outputs(1), [{"frame_size": 5}]), TypeError, "cannot unpack"),
    ((batch_outputs(1), [{"frame_size": ("1.5", 1)}]), ValueError, "invalid literal"),
    ((batch_outputs(1), [collections.OrderedDict(frame_size=(1, 1))]), TypeError, "meta"),
    ((batch_outputs(1), [{"frame_size": (1, 1), "gt": [{"points": [[0, 0]]}]}]), KeyError, "category_id"),
    ((batch_outputs(1), [{"frame_size": (1, 1), "gt": [object()]}]), AttributeError, "category_id"),
])
def test_batch_errors(labelspace, args, error, match):
    with pytest.raises(error, match=match):
        pp.postprocess_batch(*args, labelspace)


@pytest.mark.parametrize("cfg, error", [({"score_thresh": None}, TypeError), ({"nms_chamfer_px": "x"}, ValueError),
                                        ({"max_det": "40"}, TypeError), ([("score_thresh", 0.3)], TypeError)])
def test_batch_setting_errors(labelspace, cfg, error):
    with pytest.raises(error):
        pp.postprocess_batch(batch_outputs(1), [{"frame_size": (1, 1)}], labelspace, cfg)


def test_gt_from_meta():
    assert pp.gt_from_meta({"frame_size": (1, 1)}) is None
    assert pp.gt_from_meta({"gt": ()}) == []
    pts = np.array([[0.0, 1.0], [2.0, 3.0]])
    (g,) = pp.gt_from_meta({"gt": [{"category_id": np.int64(2), "points": pts, "iscrowd": np.bool_(True)}]})
    assert g["category_id"] == 2 and type(g["category_id"]) is int and g["iscrowd"] is True
    np.testing.assert_array_equal(g["points"], pts)
    assert not np.shares_memory(g["points"], pts)
    with pytest.raises(TypeError):
        pp.gt_from_meta(collections.OrderedDict(gt=[]))
