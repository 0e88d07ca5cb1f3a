"""Drawing module: module surface, palette and class names, primitives and canvases.

Pixels are compared with the same drawing done by cv2 calls from Python
(the reference drawer of bench/viz.py).
"""
import importlib
import pathlib
import subprocess
import sys

import cv2
import numpy as np
import pytest

from ostrel_trazel.data import viz
from ostrel_trazel.labelspace import LabelSpace

ROOT = pathlib.Path(__file__).resolve().parents[1]


def load_bench():
    return importlib.import_module("bench.viz")


ref = load_bench()


def canvas(h=40, w=50):
    return np.zeros((h, w, 3), np.uint8)


# ---------------------------------------------------------------- module

def test_module_surface_and_constants():
    assert viz.__all__ == ["SHIFT", "class_color", "class_name", "draw_polylines", "draw_grid", "render_sample",
                           "contact_sheet", "scale_to_long_side", "scale_points", "side_by_side", "to_bgr",
                           "from_bgr", "save_rgb", "load_rgb"]
    assert viz.SHIFT == 4 and type(viz.SHIFT) is int
    assert viz._FP == 16.0 and type(viz._FP) is float
    assert viz._FONT == cv2.FONT_HERSHEY_SIMPLEX
    assert viz._FALLBACK_COLORS == ref.PALETTE
    assert viz._FALLBACK_COLORS[3] == (255, 255, 0)
    for name in ("_fp", "_rgb", "_scale_color", "_ensure_rgb_u8", "_line", "_dashed_line", "_arrow_head", "_text",
                 "_text_origin", "Color", "target_to_lines", "LineInst", "as_points", "dedupe", "LabelSpace"):
        assert hasattr(viz, name), name


def test_import_fails_without_a_dependency():
    code = ("import sys; sys.modules['ostrel_trazel.data.transforms'] = None\n"
            "try:\n    import ostrel_trazel.data.viz\nexcept ImportError as e:\n    print('refused', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT,
                         env={"PYTHONPATH": str(ROOT)})
    assert out.stdout.startswith("refused"), out.stdout + out.stderr


# ---------------------------------------------------------------- palette

class Space:
    """A stand-in label space answering with fixed colours and names."""

    def __init__(self, color=None, name="road", falsy=False, raises=()):
        self._color, self._name, self._falsy, self._raises = color, name, falsy, raises
        self.asked = []

    def __bool__(self):
        return not self._falsy

    def color(self, cid):
        self.asked.append(cid)
        if cid in self._raises:
            raise KeyError(cid)
        return self._color

    def spec(self, cid):
        if cid in self._raises:
            raise KeyError(cid)
        return type("Spec", (), {"name": self._name})()


@pytest.mark.parametrize("cid, want", [(1, (255, 96, 0)), (10, (120, 0, 200)), (11, (255, 96, 0)),
                                       (0, (120, 0, 200)), (-1, (200, 120, 40)), (2.9, (0, 200, 255)),
                                       (True, (255, 96, 0)), (10 ** 30 + 1, (255, 96, 0))])
def test_class_color_fallback_palette(cid, want):
    assert viz.class_color(None, cid) == want


@pytest.mark.parametrize("answer, want", [((300, -5, 10.7), (300, -5, 10)), ((10, 20, 30, 255), (10, 20, 30)),
                                          (None, (0, 200, 255)), ((1, 2), (0, 200, 255)),
                                          (("a", 2, 3), (0, 200, 255)), (np.array([7, 8, 9]), (7, 8, 9))])
def test_class_color_from_the_label_space(answer, want):
    got = viz.class_color(Space(answer), 2)
    assert got == want and all(type(c) is int for c in got)


def test_class_color_asks_every_time_even_a_falsy_label_space():
    space = Space((1, 2, 3), falsy=True, raises=(99,))
    assert viz.class_color(space, 5) == (1, 2, 3)
    assert viz.class_color(space, 5.7) == (1, 2, 3)
    assert viz.class_color(space, 99) == viz._FALLBACK_COLORS[98 % 10]
    assert space.asked == [5, 5, 99] and all(type(c) is int for c in space.asked)


def test_class_color_lets_interrupts_through_and_refuses_text_ids():
    class Interrupting:
        def color(self, cid):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        viz.class_color(Interrupting(), 1)
    with pytest.raises(TypeError):
        viz.class_color(None, "1")
    with pytest.raises(ValueError):
        viz.class_color(None, float("nan"))
    with pytest.raises(OverflowError):
        viz.class_name(None, float("inf"))


def test_class_color_and_name_of_a_real_label_space():
    space = LabelSpace.load("lines")
    assert viz.class_color(space, 3) == (0, 160, 255)
    assert viz.class_color(space, 9) == viz._FALLBACK_COLORS[8]
    assert viz.class_name(space, 2) == "rail"
    assert viz.class_name(space, 9) == "9"


@pytest.mark.parametrize("space, cid, want", [(None, 5, "5"), (None, -3, "-3"), (None, 2.9, "2"),
                                              (Space(raises=(99,)), 99, "99"), (Space(name=7), 4, "4"),
                                              (Space(name=None), 4, None), (Space(name=""), 4, ""),
                                              (Space(name="x", falsy=True), 4, "x")])
def test_class_name(space, cid, want):
    assert viz.class_name(space, cid) == want


def test_rgb_and_scale_color():
    assert viz._rgb((12.9, -0.7, 3)) == (12, 0, 3)
    assert viz._rgb(["4", np.int64(5), 6.0, 99]) == (4, 5, 6)
    assert viz._scale_color((255, 96, 0), 0.3) == (76, 28, 0)
    assert viz._scale_color((300, -5, 10), 1.0) == (255, 0, 10)
    assert viz._scale_color((200, 120, 40), 2.0) == (255, 240, 80)
    assert viz._scale_color((200, 120, 40), -1) == (0, 0, 0)
    for bad, err in (((1, 2), IndexError), (5, TypeError), (None, TypeError), (("x", 1, 2), ValueError)):
        with pytest.raises(err):
            viz._rgb(bad)
    with pytest.raises(ValueError):
        viz._scale_color((1, 2, 3), float("nan"))
    with pytest.raises(TypeError):
        viz._scale_color((1, 2, 3), "0.5")


# ------------------------------------------------------------- primitives

@pytest.mark.parametrize("p, want", [((10.0, 20.0), (152, 312)), ((0, 0), (-8, -8)), ((10.5, 0.5), (160, 0)),
                                     ((0.53125, 0.59375), (0, 2)), ((0.65625, 0.40625), (2, -2)),
                                     (np.array([3.25, 4.0, 99.0]), (44, 56))])
def test_fp_rounds_half_to_even(p, want):
    got = viz._fp(p)
    assert got == want and all(type(v) is int for v in got)


def test_fp_refuses_non_finite():
    with pytest.raises(ValueError):
        viz._fp((float("nan"), 0))
    with pytest.raises(OverflowError):
        viz._fp((0, float("inf")))


def test_line_and_arrow_match_cv2():
    a, b = canvas(), canvas()
    viz._line(a, (3.3, 4.7), (40.2, 30.9), (10, 200, 30), 2)
    ref.ref_line(b, (3.3, 4.7), (40.2, 30.9), (10, 200, 30), 2)
    pts = np.array([[5.0, 5.0], [20.0, 8.0], [33.5, 27.25]])
    viz._arrow_head(a, pts, (255, 0, 0), 3)
    ref.ref_arrow(b, pts, (255, 0, 0), 3)
    assert a.any() and np.array_equal(a, b)


@pytest.mark.parametrize("q, dash, gap, spans", [((20, 0), 6, 6, [(0, 6), (12, 18)]), ((15, 0), 6, 6, [(0, 6), (12, 15)]),
                                                 ((12, 0), 6, 6, [(0, 6)]), ((5, 0), 6, 6, [(0, 5)]),
                                                 ((3, 4), 2, 1, [(0, 2), (3, 5)])])
def test_dashed_line_dashes(q, dash, gap, spans):
    a, b = canvas(), canvas()
    p = np.array([2.0, 10.0])
    d = (np.asarray(q, float)) / np.linalg.norm(q)
    viz._dashed_line(a, p, p + np.asarray(q, float), (255, 255, 255), 1, dash, gap)
    for s, e in spans:
        viz._line(b, p + s * d, p + e * d, (255, 255, 255), 1)
    assert np.array_equal(a, b)


def test_dashed_line_degenerate_inputs():
    a = canvas()
    viz._dashed_line(a, (5, 5), (5, 5 + 1e-10), (255, 0, 0), 1, 6, 6)
    viz._dashed_line(a, (5, 5), (float("nan"), 5), (255, 0, 0), 1, 6, 6)
    viz._arrow_head(a, np.array([[1.0, 1.0], [9.0, 9.0], [9.0, 9.0 + 1e-10]]), (255, 0, 0), 1)
    assert not a.any()
    with pytest.raises(ValueError):  # the direction (inf, 0) / inf holds a NaN
        viz._dashed_line(a, (5, 5), (float("inf"), 5), (255, 0, 0), 1, 6, 6)
    with pytest.raises(ValueError):
        viz._arrow_head(a, np.array([[1.0, 1.0], [float("nan"), 2.0]]), (255, 0, 0), 1)
    with pytest.raises(IndexError):
        viz._arrow_head(a, np.array([[1.0, 1.0]]), (255, 0, 0), 1)
    for dash, gap in ((6, -1), (-3, 2), (0, 0), (1e-20, 0)):
        with pytest.raises(ValueError, match="dash"):
            viz._dashed_line(a, (0, 0), (10, 0), (255, 0, 0), 1, dash, gap)


@pytest.mark.parametrize("thickness, first", [(1, 50 - 7), (2, 50 - 10 - 1)])
def test_arrow_head_length(thickness, first):
    # A long final segment: the shaft covers only its last 7 (10) pixels, plus the round cap of a thick stroke.
    a = canvas(20, 60)
    viz._arrow_head(a, np.array([[0.0, 10.5], [50.5, 10.5]]), (255, 255, 255), thickness)
    cols = np.nonzero(a[10, :, 0] > 128)[0]
    assert cols.min() == first and not a[:, :35].any()


def test_text_draws_halo_then_colour():
    a, b = canvas() + 90, canvas() + 90
    viz._text(a, "Ab3", (4, 20), (0, 255, 0))
    ref.ref_text(b, "Ab3", (4, 20), (0, 255, 0), 0.45)
    assert (a == 0).all(axis=2).any() and a[..., 1].max() > 240 and np.array_equal(a, b)


def test_text_argument_kinds():
    a = canvas()
    with pytest.raises(TypeError):
        viz._text(a, b"x", (1, 2), (1, 1, 1))
    with pytest.raises(TypeError):
        viz._text(a, "x", [1, 2], (1, 1, 1))
    with pytest.raises(cv2.error):
        viz._text(a, "x", (1.5, 2), (1, 1, 1))
    with pytest.raises(cv2.error):
        viz._text(a, "x", (1, 2, 3), (1, 1, 1))
    with pytest.raises(TypeError):
        viz._line(a, (0, 0), (1, 1), (1, 1, 1), "2")
    assert not a.any()


def test_text_origin():
    scale = 0.45
    (tw, th), _ = cv2.getTextSize("label", cv2.FONT_HERSHEY_SIMPLEX, scale, 1)
    for p in [(10.6, 50.5), (10, 51.5), (0.2, 3.0), (95.0, 40.0), (-500, 1e6), (np.float64(30.5), 79.0)]:
        got = viz._text_origin(p, 100, 80, "label", scale)
        assert got == ref.ref_text_origin(p, 100, 80, "label", scale) and all(type(v) is int for v in got)
    assert viz._text_origin((10.6, 50.5), 100, 80, "label", scale) == (15, 46)
    assert viz._text_origin((50.5, 30), 100, 80, "label", scale) == (54, 26)
    assert viz._text_origin((1e300, -1e300), 100, 80, "label", scale) == (100 - tw - 2, th + 2)
    assert {viz._text_origin((x, 5), tw + 3, 80, "label", scale)[0] for x in (0, 10, 99)} == {2}
    assert {viz._text_origin((5, y), 100, 8, "label", scale)[1] for y in (0, 10, 99)} == {th + 2}
    with pytest.raises(ValueError):
        viz._text_origin((float("nan"), 1), 100, 80, "x", scale)


def test_primitives_refuse_canvases_opencv_cannot_draw_on():
    ro = canvas()
    ro.flags.writeable = False
    for bad in (canvas()[:, ::2], ro, [[0, 0]], np.zeros((4, 4), bool)):
        with pytest.raises(cv2.error):
            viz._line(bad, (0, 0), (3, 3), (1, 1, 1), 1)
    grey = np.zeros((8, 8), np.uint8)
    viz._line(grey, (0, 4), (8, 4), (200, 0, 0), 1)
    assert grey[3:5].any()


# ---------------------------------------------------------------- canvases

@pytest.mark.parametrize("img, want", [
    (np.array([[0.0, 0.5, 1.0]]), [0, 127, 255]),
    (np.array([[0.5, 1.5]]), [0, 1]),
    (np.array([[0.5, 2.0]], np.float32), [0, 2]),
    (np.array([[0.25, 1.0]], np.float32), [63, 255]),
    (np.array([[0.25, 1.0]], np.float16), [63, 255]),
    (np.array([[-5, 300]], np.int16), [0, 255]),
    (np.array([[-5, 2 ** 40]], np.int64), [0, 255]),
    (np.array([[7, 2 ** 63 + 5]], np.uint64), [7, 255]),
    (np.array([[True, False]]), [1, 0]),
    ([[3, 4]], [3, 4]),
])
def test_ensure_rgb_u8_values(img, want):
    out = viz._ensure_rgb_u8(img)
    assert out.dtype == np.uint8 and out.shape == (1, len(want), 3) and out.flags.c_contiguous
    assert out[0, :, 0].tolist() == want and (out == out[..., :1]).all()
    assert np.array_equal(out, ref.ref_ensure(img))


@pytest.mark.parametrize("shape, want", [((4, 5), (4, 5, 3)), ((4, 5, 1), (4, 5, 3)), ((4, 5, 3), (4, 5, 3)),
                                         ((4, 5, 4), (4, 5, 3)), ((4, 5, 2), (4, 5, 2)), ((3, 4, 5), (3, 4, 5)),
                                         ((6,), (6,)), ((2, 3, 4, 5), (2, 3, 4, 5))])
def test_ensure_rgb_u8_shapes(rng, shape, want):
    img = rng.integers(0, 256, shape).astype(np.uint8)
    out = viz._ensure_rgb_u8(img)
    assert out.shape == want and np.array_equal(out, ref.ref_ensure(img))
    assert not np.shares_memory(out, img)


def test_ensure_rgb_u8_copies_and_keeps_alpha_out_of_the_result(rng):
    img = rng.integers(0, 256, (5, 6, 3)).astype(np.uint8)
    out = viz._ensure_rgb_u8(img)
    out[:] = 0
    assert img.any()
    strided = rng.integers(0, 256, (5, 12, 3)).astype(np.uint8)[:, ::2]
    assert np.array_equal(viz._ensure_rgb_u8(strided), strided)
    rgba = np.concatenate([rng.random((3, 3, 3)), np.full((3, 3, 1), 255.0)], axis=2)
    assert np.array_equal(viz._ensure_rgb_u8(rgba), np.clip(rgba[..., :3], 0, 255).astype(np.uint8))
    assert viz._ensure_rgb_u8(np.array([[0.5, np.nan]]))[0, 0, 0] == 0  # a NaN maximum: not scaled
    with pytest.raises(ValueError):
        viz._ensure_rgb_u8(np.zeros((0, 3), np.float32))
    assert viz._ensure_rgb_u8(np.zeros((0, 3), np.int32)).shape == (0, 3, 3)


def test_ensure_rgb_u8_of_a_large_float_picture_matches_numpy(rng):
    img = rng.random((300, 400, 3)).astype(np.float32)
    assert np.array_equal(viz._ensure_rgb_u8(img), ref.ref_ensure(img))
    img64 = rng.normal(100, 80, (300, 400))
    assert np.array_equal(viz._ensure_rgb_u8(img64), ref.ref_ensure(img64))
