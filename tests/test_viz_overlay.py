"""Drawing module: polyline overlays and training samples drawn back, against cv2 calls from Python."""
import importlib

import cv2
import numpy as np
import pytest

from ostrel_trazel.data import viz
from ostrel_trazel.data.transforms import LineInst
from ostrel_trazel.labelspace import LabelSpace

ref = importlib.import_module("bench.viz")


class Rec:
    """A stand-in line record: only the members given exist."""

    def __init__(self, points, **members):
        self.points = points
        for k, v in members.items():
            setattr(self, k, v)


def records():
    return [
        Rec([[3, 3], [3, 3]], category_id=1),  # one distinct vertex: skipped, still counted
        Rec(np.array([[10.0, 12.0], [40.0, 15.5], [70.2, 44.0], [90.0, 80.0]]), category_id=2, score=0.456,
            cut_ends=(True, False)),
        Rec([[20, 90], [20, 90], [60, 100.5]], category_id=3, cut_ends=[0, 1], score=None),  # one segment
        Rec([[110, 10], [115.5, 60], [150, 70], [150, 70], [5, 110]], score=1, cut_ends=None),  # no category
        LineInst(np.array([[-20.0, 50.0], [60.0, 60.0], [200.0, 5.0]]), 4, cut_ends=(True, True)),
        Rec(np.array([[30.0, 30.0, 9.0], [31.0, 80.0, 9.0]]), category_id=np.int64(1), score=float("nan")),
    ]


def picture():
    rng = np.random.default_rng(3)
    return rng.integers(0, 256, (120, 160, 3), dtype=np.uint8)


@pytest.mark.parametrize("kw", [
    {},
    {"show_index": True, "show_score": True},
    {"show_order": False, "dashed": True, "thickness": 3},
    {"thickness": 0, "color": (255, 255, 255), "show_label": False, "show_index": True},
    {"thickness": 1, "dashed": True, "color": [300, -5, 10.7], "show_score": True},
    {"show_order": 0, "show_index": "yes", "show_score": [1], "dashed": None, "show_label": ()},
])
@pytest.mark.parametrize("space", [None, "lines"])
def test_draw_polylines_matches_cv2(kw, space):
    labelspace = LabelSpace.load(space) if space else None
    img = picture()
    before = img.copy()
    got = viz.draw_polylines(img, records(), labelspace, **kw)
    want = ref.reference_draw_polylines(img, records(), labelspace, **kw)
    assert got.dtype == np.uint8 and got.shape == (120, 160, 3) and got.flags.c_contiguous
    assert np.array_equal(got, want)
    assert np.array_equal(img, before) and not np.shares_memory(got, img)


@pytest.mark.parametrize("score, kw, label", [
    (0.5, {"show_index": True, "show_score": True}, "#1 7 n=5 s=0.50"),
    (1, {"show_score": True}, "7 n=5 s=1.00"),
    (float("nan"), {"show_score": True}, "7 n=5 s=nan"),
    ("0.125", {"show_score": True}, "7 n=5 s=0.12"),
    (None, {"show_index": True, "show_score": True}, "#1 7 n=5"),
    (0.5, {}, "7 n=5"),
])
def test_draw_polylines_label_text(score, kw, label):
    # The label is drawn last: the picture without it plus the label text alone is the whole drawing.
    blank = np.zeros((60, 200, 3), np.uint8)
    recs = [Rec([[1, 1], [1, 1]]), Rec([[20, 40], [20, 40], [60, 45], [90, 50], [120, 40], [150, 45]],
                                       category_id=7, score=score)]
    got = viz.draw_polylines(blank, recs, None, **kw)
    want = viz.draw_polylines(blank, recs, None, show_label=False, **kw)
    ref.ref_text(want, label, ref.ref_text_origin((20, 40), 200, 60, label, 0.45), (255, 128, 128), 0.45)
    assert np.array_equal(got, want)


def test_draw_polylines_inputs_that_draw_nothing_or_the_same():
    img = picture()
    assert np.array_equal(viz.draw_polylines(img, [], None), img)
    assert np.array_equal(viz.draw_polylines(img, [Rec([[1, 1]]), Rec(np.zeros((0, 2)))], None), img)
    recs = records()
    assert np.array_equal(viz.draw_polylines(img, iter(recs), None), viz.draw_polylines(img, recs, None))
    assert np.array_equal(viz.draw_polylines(img, recs, None, thickness=-4), viz.draw_polylines(img, recs, None, 1))
    grey = img[..., 0].astype(np.float64) / 255.0
    assert np.array_equal(viz.draw_polylines(grey, recs, None), ref.reference_draw_polylines(grey, recs, None))


def test_draw_polylines_vertices_far_off_the_canvas():
    img = picture()
    recs = [Rec([[-5000.0, 60.0], [80.0, 60.0], [1e6, 3e5]], category_id=1, cut_ends=(True, True))]
    for dashed in (False, True):
        assert np.array_equal(viz.draw_polylines(img, recs, None, dashed=dashed),
                              ref.reference_draw_polylines(img, recs, None, dashed=dashed))
    with pytest.raises(cv2.error):
        viz.draw_polylines(img, [Rec([[0.0, 0.0], [1e9, 0.0]])], None)


def test_draw_polylines_dashes_far_off_the_canvas_are_skipped():
    # Ten million dashes per segment, none of them on the canvas: skipped, not drawn one by one.
    img = picture()
    far = 1.3e8
    recs = [Rec([[-far, -10.0], [far, -10.0], [far, far], [-far, far]], category_id=1)]
    got = viz.draw_polylines(img, recs * 20, None, dashed=True, show_order=False, show_label=False)
    assert np.array_equal(got, img)
    # a dash that does cross it is drawn as before
    recs = [Rec([[-far, 60.0], [far, 60.0]], category_id=1)]
    got = viz.draw_polylines(img, recs, None, dashed=True, show_order=False, show_label=False)
    assert not np.array_equal(got, img) and np.array_equal(got[:55], img[:55])


@pytest.mark.parametrize("rec, err", [
    ({"x": 1}, AttributeError),
    (Rec.__new__(Rec), AttributeError),
    (Rec([[0, 0], [5, 5]], category_id="road"), ValueError),
    (Rec([[0, 0], [5, 5]], category_id=None), TypeError),
    (Rec([[0, 0], [5, 5]], cut_ends=5), TypeError),
    (Rec([[0, 0], [5, 5]], score="high"), ValueError),
    (Rec([[0, 0], [5, 5], [1, 2, 3]]), ValueError),
    (Rec([[0, 0], [float("nan"), 5]]), ValueError),
    (Rec([[0, 0], [float("inf"), 5]]), OverflowError),
])
def test_draw_polylines_record_errors(rec, err):
    with pytest.raises(err):
        viz.draw_polylines(picture(), [rec], None, show_score=True)


def test_draw_polylines_argument_errors():
    with pytest.raises(TypeError):
        viz.draw_polylines(picture(), None, None)
    with pytest.raises(TypeError):
        viz.draw_polylines(picture(), [], None, thickness="2")
    with pytest.raises(IndexError):
        viz.draw_polylines(picture(), [Rec([[0, 0], [5, 5]])], None, color=(1, 2))
    # A canvas OpenCV cannot draw on fails at the first drawn record only.
    flat = np.zeros((3, 4, 7), np.uint8)
    assert viz.draw_polylines(flat, [Rec([[1, 1]])], None).shape == (3, 4, 7)
    with pytest.raises(cv2.error):
        viz.draw_polylines(flat, [Rec([[0, 0], [2, 2]])], None)


def test_draw_polylines_lets_the_label_space_fail_quietly():
    class Broken:
        def color(self, cid):
            raise RuntimeError("no colours")

        def spec(self, cid):
            raise RuntimeError("no specs")

    recs = records()
    assert np.array_equal(viz.draw_polylines(picture(), recs, Broken()), viz.draw_polylines(picture(), recs, None))


# --------------------------------------------------------------- samples

def sample():
    points = np.zeros((2, 4, 2))
    points[0] = [[0.1, 0.1], [0.5, 0.2], [0.9, 0.8], [0.9, 0.8]]
    points[1] = [[0.2, 0.9], [0.6, 0.5], [0.6, 0.5], [0.6, 0.5]]
    valid = np.array([[1, 1, 1, 0], [1, 1, 0, 0]], bool)
    return {"labels": np.array([1, 3]), "points": points, "valid": valid, "inst_mask": np.array([1, 1])}


def test_render_sample_draws_the_target_in_frame_pixels():
    space = LabelSpace.load("lines")
    img = picture()
    lines = viz.target_to_lines(sample(), space, (160, 120))
    got = viz.render_sample(img, sample(), space, (160, 120), thickness=1, show_index=True)
    assert np.array_equal(got, viz.draw_polylines(img, lines, space, thickness=1, show_index=True))
    assert np.array_equal(got, ref.reference_draw_polylines(img, lines, space, thickness=1, show_index=True))
    assert np.array_equal(viz.render_sample(image_uint8_hwc=img, target=sample(), labelspace=space,
                                            frame_wh=(160, 120)), viz.draw_polylines(img, lines, space))


def test_render_sample_errors(monkeypatch):
    img = picture()
    with pytest.raises(TypeError):
        viz.render_sample(img, list(sample().items()), None, (160, 120))
    with pytest.raises(TypeError):
        viz.render_sample(img, sample(), None, [160, 120])
    with pytest.raises(TypeError):
        viz.render_sample(img, sample(), None, (160, 120), dashes=True)
    with pytest.raises(TypeError):
        viz.render_sample(img, sample(), None, (160, 120), img=img)
    monkeypatch.setattr(viz, "target_to_lines", lambda t, s, f: tuple())
    with pytest.raises(TypeError, match="list.*tuple"):
        viz.render_sample(img, sample(), None, (160, 120))
    monkeypatch.setattr(viz, "target_to_lines", lambda t, s, f: None)
    with pytest.raises(TypeError):
        viz.render_sample(img, sample(), None, (160, 120))


def test_draw_polylines_of_annotation_records():
    from ostrel_trazel.data.trazel_json import TrazelAnnotation

    space = LabelSpace.load("lines")
    anns = [TrazelAnnotation(id=0, image_id=1, category_id=2, points=[[5, 5], [80, 40], [150, 110]],
                             cut_ends=(False, True), score=0.75),
            TrazelAnnotation(id=1, image_id=1, category_id=3, points=[[10, 100], [10, 100], [120, 20]])]
    img = picture()
    got = viz.draw_polylines(img, anns, space, show_score=True, show_index=True)
    assert np.array_equal(got, ref.reference_draw_polylines(img, anns, space, show_score=True, show_index=True))
    assert not np.array_equal(got, img)
