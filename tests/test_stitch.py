"""Cross-tile stitching: records, cut flags, probes, duplicates, joins, chains and the driver."""
import dataclasses
import importlib
import math
import pickle

import numpy as np
import pytest

from ostrel_trazel import geometry as g
from ostrel_trazel.infer import stitch as st
from ostrel_trazel.labelspace import LabelSpace
from tests.loading import import_without


def load_bench():
    return importlib.import_module("bench.stitch")


def frag(points, cid=1, score=0.9, cut=(False, False)):
    return st.Fragment(np.asarray(points, dtype=float), cid, score, cut_ends=cut)


def positions(out, frags):
    """Where each returned object sits in frags (by identity)."""
    return [next(k for k, f in enumerate(frags) if f is o) for o in out]


def hline(x0, x1, y=0.0, step=10.0):
    xs = np.arange(x0, x1, step) if x1 > x0 else np.arange(x0, x1, -step)
    return np.column_stack([np.append(xs, x1), np.full(len(xs) + 1, y)])


# ------------------------------------------------------------------ module

def test_module_defines_its_names_in_order():
    names = [k for k in vars(st) if not k.startswith("__")]
    assert names == [
        "math", "dataclass", "field", "np",
        "arc_length", "as_points", "bbox", "canonicalize", "coverage", "cumulative_length", "dedupe",
        "point_at_arclength", "resample_dense", "simplify", "straighten",
        "Fragment", "StitchParams", "cut_flags", "_boxes_overlap", "_unit", "_travel_direction_at_end",
        "_travel_direction_at", "_nearest_on_polyline", "_cut_at", "dedup_fragments", "_continuation",
        "_join_candidates", "_walk_chains", "_merge_chain", "stitch", "_result",
    ]
    assert st.math is math and st.np is np and st.dataclass is dataclasses.dataclass
    assert st.field is dataclasses.field and st.coverage is g.coverage


def test_loading_fails_without_a_geometry_function():
    assert import_without("ostrel_trazel.infer.stitch", "ostrel_trazel.geometry", "straighten") == (
        "refused: cannot import name 'straighten' from 'ostrel_trazel.geometry'")


# ------------------------------------------------------------------ records

def test_fragment_normalises_points_and_defaults():
    a = st.Fragment([(0, 0), (0, 0), (5, 0)], 1, 0.9)
    b = st.Fragment([(0, 0), (5, 0)], 1, 0.9)
    assert a.points.dtype == np.float64 and a.points.tolist() == [[0, 0], [5, 0]]
    assert (a.chip_idx, a.cut_ends, a.meta) == (-1, (False, False), {})
    assert a.meta is not b.meta
    assert [f.name for f in dataclasses.fields(st.Fragment)] == [
        "points", "category_id", "score", "chip_idx", "cut_ends", "meta"]
    meta = {"k": 1}
    c = st.Fragment(points=[(1, 1)], category_id=np.int64(2), score=np.float32(0.5), chip_idx=3, meta=meta)
    assert c.points.shape == (1, 2) and c.meta is meta
    assert type(c.category_id) is np.int64 and type(c.score) is np.float32
    assert st.Fragment(np.zeros((0, 2)), 1, 0.1).points.shape == (0, 2)


@pytest.mark.parametrize("given, stored", [
    ([1, 0], (True, False)), ((0, 1, 1), (False, True)), (np.array([True, True]), (True, True)), ("ab", (True, True)),
])
def test_fragment_cut_ends_become_a_pair_of_booleans(given, stored):
    f = st.Fragment([(0, 0), (1, 0)], 1, 0.5, cut_ends=given)
    assert f.cut_ends == stored and all(type(x) is bool for x in f.cut_ends)


@pytest.mark.parametrize("kwargs, error", [
    ({"cut_ends": (True,)}, IndexError),
    ({"cut_ends": 5}, TypeError),
    ({"cut_ends": (np.array([1, 1]), False)}, ValueError),
    ({"bogus": 1}, TypeError),
])
def test_fragment_refuses_bad_fields(kwargs, error):
    with pytest.raises(error):
        st.Fragment([(0, 0), (1, 0)], 1, 0.5, **kwargs)


def test_fragment_is_a_mutable_data_class():
    f = st.Fragment([(0, 0), (1, 0), (1, 0)], 1, 0.5, cut_ends=[1, 0])
    f.score = 0.7
    r = dataclasses.replace(f, points=[(2, 2), (2, 2), (3, 3)])
    assert r.points.tolist() == [[2, 2], [3, 3]] and r.cut_ends == (True, False)
    back = pickle.loads(pickle.dumps(f))
    assert type(back) is st.Fragment and back.score == 0.7 and np.array_equal(back.points, f.points)
    with pytest.raises(TypeError):
        st.Fragment([(0, 0)], 1)
    with pytest.raises(ValueError):
        st.Fragment(np.zeros((3, 1)), 1, 0.5)


def test_stitch_params_defaults_and_from_cfg():
    p = st.StitchParams()
    assert dataclasses.astuple(p) == (True, 4.0, 8.0, 0.8, 24.0, 45.0, 2.0, 16.0)
    assert st.StitchParams.from_cfg(None) == p == st.StitchParams.from_cfg({})
    cfg = {"join_dist": 30, "nope": 1}
    q = st.StitchParams.from_cfg(d=cfg)
    assert q.join_dist == 30 and type(q.join_dist) is int and cfg == {"join_dist": 30, "nope": 1}
    assert dataclasses.replace(q, join_dist=24.0) == p
    assert st.StitchParams(dp_eps="text").dp_eps == "text"


@pytest.mark.parametrize("bad", [type("D", (dict,), {})(), [("join_dist", 1)], "join_dist"])
def test_from_cfg_refuses_anything_but_a_dict_or_none(bad):
    with pytest.raises(TypeError):
        st.StitchParams.from_cfg(bad)


def test_from_cfg_reads_the_fields_of_a_subclass():
    Sub = dataclasses.make_dataclass("Sub", [("extra", int, 0)], bases=(st.StitchParams,))
    s = Sub.from_cfg({"extra": 5, "dp_eps": 0})
    assert type(s) is Sub and s.extra == 5 and s.dp_eps == 0


# ---------------------------------------------------------------- cut flags

@pytest.mark.parametrize("points, x0, y0, w, h, iw, ih, eps, expected", [
    ([(0, 100), (100, 100)], 512, 0, 512, 512, 2048, 2048, 4, (True, False)),      # left border of an inner chip
    ([(4, 100), (4.5, 100)], 512, 0, 512, 512, 2048, 2048, 4, (True, False)),      # within eps, just beyond it
    ([(0, 100), (100, 100)], 0, 0, 512, 512, 2048, 2048, 4, (False, False)),       # left border is the image edge
    ([(0, 100), (100, 100)], 4, 0, 512, 512, 2048, 2048, 4, (False, False)),       # border exactly eps from the edge
    ([(0, 100), (100, 100)], 4.5, 0, 512, 512, 2048, 2048, 4, (True, False)),      # slightly farther: cut
    ([(100, 100), (348, 100)], 1700, 0, 512, 512, 2048, 2048, 4, (False, False)),  # chip reaches past the image
    ([(100, 100), (20, 100)], -20, 0, 512, 512, 2048, 2048, 4, (False, False)),    # negative origin
    ([(100, 100), (200, 2)], 512, 512, 512, 512, 2048, 2048, 4, (False, True)),    # top border
    ([(2, 509), (100, 100)], 512, 512, 512, 512, 2048, 2048, 4, (True, False)),    # corner, left and bottom
    ([(100, 100), (510, 509)], 512, 512, 512, 512, 2048, 2048, 4, (False, True)),  # corner, right and bottom
    ([(3, 3)], 512, 512, 512, 512, 2048, 2048, 4, (True, True)),                   # single vertex
    ([(5, 100), (100, 100)], 512, 0, 512, 512, 2048, 2048, 5, (True, False)),      # eps given
    (np.zeros((0, 2)), 512, 0, 512, 512, 2048, 2048, 4, (False, False)),
])
def test_cut_flags(points, x0, y0, w, h, iw, ih, eps, expected):
    assert st.cut_flags(points, x0, y0, w, h, iw, ih, eps) == expected


def test_cut_flags_default_eps_and_argument_kinds():
    assert st.cut_flags([(4, 9), (9, 9)], 512, 0, 512, 512, 2048, 2048) == (True, False)
    assert st.cut_flags([(4.5, 9), (9, 9)], 512, 0, 512, 512, 2048, 2048) == (False, False)
    with pytest.raises(TypeError):
        st.cut_flags("not points", "512", 0, 512, 512, 2048, 2048)


# ------------------------------------------------------------------- probes

def test_nearest_on_polyline_samples_and_positions():
    line = np.array([[0.0, 0.0], [63.0, 0.0]])                  # samples at every integer x
    assert st._nearest_on_polyline(np.array([10.2, 1.0]), line) == (pytest.approx(math.hypot(0.2, 1)), 10.0, True)
    assert st._nearest_on_polyline([-5.0, 0.0], line) == (5.0, 0.0, False)
    assert st._nearest_on_polyline([70.0, 0.0], line) == (7.0, 63.0, False)
    assert st._nearest_on_polyline(p=[30.0, 0.0], poly=line, n=2) == (30.0, 0.0, False)
    assert st._nearest_on_polyline([30.0, 0.0], line, 1) == (30.0, 0.0, False)
    assert st._nearest_on_polyline([5.0, 5.0], [[1.0, 1.0], [1.0, 1.0]], 8) == (pytest.approx(32 ** 0.5), 0.0, False)
    with pytest.raises(TypeError):
        st._nearest_on_polyline([0, 0], line, "64")


def test_nearest_on_polyline_ties_go_to_the_lower_sample():
    line = np.array([[0.0, 0.0], [2.0, 0.0]])
    assert st._nearest_on_polyline([1.5, 0.0], line, 3)[1] == 1.0
    assert st._nearest_on_polyline([0.5, 0.0], line, 3)[1] == 0.0


# The nearest point of a line's segments (n = 0), which later passes and merges take of a long line.
BENT = [(0, 0), (10, 0), (10, 0), (10, 10), (20, 10)]         # a zero-length segment at (10, 0)


@pytest.mark.parametrize("p, poly, expected", [
    ((5, 3), BENT, (3.0, 5.0, True)),                          # beside a segment's middle
    ((-4, 3), BENT, (5.0, 0.0, False)),                        # beyond the first vertex
    ((24, 13), BENT, (5.0, 30.0, False)),                      # beyond the last vertex
    ((0, 0), BENT, (0.0, 0.0, False)),                         # at the first vertex
    ((10, 0), BENT, (0.0, 10.0, True)),                        # at an inner vertex, the first of its copies
    ((13, -4), BENT, (5.0, 10.0, True)),                       # nearest the zero-length segment
    ((5, 5), BENT, (5.0, 5.0, True)),                          # as near three segments: the first wins
    ((5, 6), [(2, 2), (2, 2)], (5.0, 0.0, False)),             # a line of zero length
    ((5, 6), [(2, 2)], (5.0, 0.0, False)),                     # a single vertex
    ((1, 2), [(0, 0), (0, 0), (3, 4), (3, 4)], (pytest.approx(0.4), 2.2, True)),   # repeated end vertices
    ((6, 8), [(0, 0), (0, 0), (3, 4), (3, 4)], (5.0, 5.0, False)),
])
def test_nearest_on_segments_of_hand_worked_lines(p, poly, expected):
    assert st._nearest_on_polyline(p, poly, 0) == expected


def test_nearest_on_segments_keeps_the_probes_rules():
    line = [(0.0, 0.0), (10.0, 0.0)]
    d, s, inside = st._nearest_on_polyline([np.nan, 0.0], line, 0)          # as the samples read it
    assert math.isnan(d) and (s, inside) == st._nearest_on_polyline([np.nan, 0.0], line)[1:] == (0.0, False)
    with pytest.raises(ValueError):
        st._nearest_on_polyline([0, 0], line, -1)
    with pytest.raises(ValueError):
        st._nearest_on_polyline([0, 0], np.zeros((0, 2)), 0)


def test_points_level_with_an_end_read_as_at_that_end():
    rng = np.random.default_rng(0)
    for _ in range(300):
        a, b = rng.uniform(-1000, 1000, (2, 2))
        normal = np.array([b[1] - a[1], a[0] - b[0]]) / np.linalg.norm(b - a)
        for end, at in ((a, 0.0), (b, g.arc_length([a, b]))):
            assert st._nearest_on_polyline(end + normal * rng.uniform(-50, 50), [a, b], 0)[1:] == (at, False)
    line = np.cumsum(rng.uniform([1, -1], [7, 1], (200, 2)), axis=0)   # lengths that do not add up exactly
    assert st._nearest_on_polyline(line[-1] + (10, 0), line, 0)[1:] == (g.arc_length(line), False)


@pytest.mark.parametrize("scale, offset", [(1.0, 0.0), (1e-100, 0.0), (1e100, 0.0), (1.0, 1e9)])
def test_nearest_on_segments_is_what_fine_samples_tend_to(scale, offset):
    line = np.array([(0, 0), (0, 0), (40, 30), (40, 30), (40, 30), (100, 30), (100, 30)]) * scale + offset
    n = 11001                                                  # samples 0.01 apart on the 110 px line
    step = 110 * scale / (n - 1)
    for p in [(20, 20), (-8, -6), (70, 29), (110, 30), (40, 30), (45, 40)]:
        at = np.array(p) * scale + offset
        d, s, inside = st._nearest_on_polyline(at, line, 0)
        d_n, s_n, inside_n = st._nearest_on_polyline(at, line, n)
        assert d <= d_n * (1 + 1e-12) and d_n <= d + step / 2
        assert s == pytest.approx(s_n, rel=0, abs=step) and inside == inside_n


def test_unit():
    assert st._unit(np.array([3.0, 4.0])).tolist() == [0.6, 0.8]
    v = np.array([1e-9, 0.0])
    out = st._unit(v)
    assert out.tolist() == [0.0, 0.0] and out is not v
    assert st._unit([0.0, 2e-9]).tolist() == [0.0, 1.0]


def test_travel_directions():
    bend = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 10.0]])
    assert st._travel_direction_at_end(bend, 5.0).tolist() == [0.0, 1.0]
    assert st._travel_direction_at_end(bend, 20.0) == pytest.approx([2 ** -0.5, 2 ** -0.5])
    assert st._travel_direction_at_end(bend, 50.0) == pytest.approx([2 ** -0.5, 2 ** -0.5])
    assert st._travel_direction_at(bend, 0.0, 8.0).tolist() == [1.0, 0.0]      # window 0..4
    assert st._travel_direction_at(bend, 20.0, 8.0).tolist() == [0.0, 1.0]     # window 16..20
    assert st._travel_direction_at(bend, 10.0, 4.0) == pytest.approx([2 ** -0.5, 2 ** -0.5])
    assert st._travel_direction_at(pts=bend, s=3.0, tangent_len=100.0) == pytest.approx([2 ** -0.5, 2 ** -0.5])
    point = np.array([[3.0, 3.0], [3.0, 3.0]])
    assert st._travel_direction_at_end(point, 16.0).tolist() == [0.0, 0.0]
    assert st._travel_direction_at(point, 0.0, 16.0).tolist() == [0.0, 0.0]


@pytest.mark.parametrize("a, b, margin, expected", [
    ((0, 0, 10, 10), (18, 0, 30, 10), 8.0, True),        # gap equals the margin
    ((0, 0, 10, 10), (18.001, 0, 30, 10), 8.0, False),
    ((18, 0, 30, 10), (0, 0, 10, 10), 8.0, True),
    ((0, 0, 100, 100), (10, 10, 20, 20), 0.0, True),      # inside
    ((0, 0, 10, 10), (5, 30, 8, 40), 8.0, False),        # overlapping in x, apart in y
    ((0, 30, 10, 40), (5, 0, 8, 22), 8.0, True),
])
def test_boxes_overlap(a, b, margin, expected):
    assert st._boxes_overlap(a, b, margin) is expected
    assert st._boxes_overlap(np.array(b), np.array(a), margin=margin) is expected


@pytest.mark.parametrize("s, expected", [
    (5.0, [[0, 0], [5, 0]]),
    (15.0, [[0, 0], [10, 0], [15, 0]]),
    (1e-10, [[1e-10, 0]]),
    (0.0, [[0, 0]]),
    (10.0, [[0, 0], [10, 0]]),
])
def test_cut_at(s, expected):
    out = st._cut_at(np.array([[0.0, 0.0], [10.0, 0.0], [20.0, 0.0]]), s)
    assert out.shape == (len(expected), 2) and np.allclose(out, expected, rtol=1e-12, atol=0)


# ---------------------------------------------------------------- duplicates

def bent_tail():
    return np.vstack([hline(20, 80), [[85.0, 12.0]]])


def zigzag():
    """172 px of zigzag 7 px either side of y = 0 from x = 0 to 100."""
    return np.column_stack([np.arange(0.0, 101.0, 10.0), 7.0 * (-1.0) ** np.arange(11)])


DEDUP_CASES = {
    "identical, equal scores: the first stays": ([hline(0, 100), hline(0, 100)], [0.9, 0.9], [1, 1], [0]),
    # Each of two lines 5 px apart in length lies along the other: the longer stays, whatever the scores.
    "equal once rounded: the longer first": ([hline(0, 100), hline(0, 95)], [0.9001, 0.9004], [1, 1], [0]),
    "of mutual copies the longer wins over a higher score": ([hline(0, 100), hline(0, 95)], [0.5, 0.9], [1, 1],
                                                             [0]),
    "stored float rounds as a float": ([hline(0, 100), hline(0, 95)], [0.1235, 0.1235], [1, 1], [0]),
    # Of two as long, priority picks the one that stays.
    "a higher score wins at equal lengths": ([hline(0, 100), hline(0, 100, y=3)], [0.5, 0.9], [1, 1], [1]),
    "stored numpy float rounds as numpy": ([hline(0, 100), hline(0, 100)], [0.1235, np.float64(0.1235)], [1, 1],
                                           [1]),
    "a better copy along a longer one: goes": ([hline(0, 100), hline(20, 80, y=3)], [0.5, 0.9], [1, 1], [0]),
    "along a better one: goes": ([hline(20, 80, y=3), hline(0, 100)], [0.5, 0.9], [1, 1], [1]),
    "of another class: stays": ([hline(20, 80, y=3), hline(0, 100)], [0.5, 0.9], [2, 1], [0, 1]),
    "equal classes of other kinds": ([hline(20, 80, y=3), hline(0, 100)], [0.5, 0.9], [1.0, np.int64(1)], [1]),
    # The longer one lies along a line that reaches 10 px beyond it and so does not lie along it.
    "longer, along one that does not lie along it: goes": ([zigzag(), hline(0, 110)], [0.5, 0.9], [1, 1], [1]),
    "one end too far: stays": ([bent_tail(), hline(0, 100)], [0.5, 0.9], [1, 1], [0, 1]),
    "covered by a dropped one only: stays": ([hline(0, 100), hline(0, 100, y=6), hline(0, 100, y=12)],
                                            [0.9, 0.8, 0.7], [1, 1, 1], [0, 2]),
    "the first lying along the third goes too": ([hline(0, 50), hline(0, 57), hline(0, 64)], [0.9, 0.8, 0.7],
                                                 [1, 1, 1], [2]),
    # The middle piece lies along the first and goes when it is kept. The third and the middle lie along
    # each other: the third, 1 px longer, drops the middle; 1 px shorter, it went and stays gone.
    "mutual copies, the longer later: it stays": ([hline(0, 100), hline(93, 107), hline(100, 115)],
                                                  [0.5, 0.9, 0.7], [1, 1, 1], [0, 2]),
    "along one that goes later: stays gone": ([hline(0, 100), hline(93, 107), hline(100, 113)], [0.5, 0.9, 0.7],
                                              [1, 1, 1], [0]),
    # The third lies along the first and along the second, which is shorter and lies along it too;
    # mirrored, the two kept ones are looked at in the other order.
    "along one kept, mutual with a shorter one: goes, the shorter stays": (
        [hline(0, 100), hline(2, 100, y=12), hline(0, 100, y=6)], [0.8, 0.9, 0.7], [1, 1, 1], [0, 1]),
    "the same mirrored": ([hline(0, 100), hline(2, 100, y=-12), hline(0, 100, y=-6)], [0.8, 0.9, 0.7], [1, 1, 1],
                          [0, 1]),
    "along one that went: compared with the rest": ([hline(0, 100), hline(93, 107), hline(100, 115)],
                                                    [0.5, 0.9, 0.4], [1, 1, 1], [0, 2]),
    "NaN score ranks last": ([hline(0, 100), hline(0, 100)], [float("nan"), 0.5], [1, 1], [1]),
}


@pytest.mark.parametrize("points, scores, cids, kept", DEDUP_CASES.values(), ids=DEDUP_CASES.keys())
def test_dedup_fragments(points, scores, cids, kept):
    frags = [frag(p, c, s) for p, s, c in zip(points, scores, cids)]
    out = st.dedup_fragments(frags, st.StitchParams())
    assert positions(out, frags) == kept


def test_dedup_tail_case_is_about_the_end():
    assert g.coverage(bent_tail(), hline(0, 100), 8.0) >= 0.8


@pytest.mark.parametrize("tol, kept", [(8.0, [1]), (7.999, [0, 1])])
def test_dedup_thresholds_are_inclusive(tol, kept):
    frags = [frag([(0, 0), (10, 0)], score=0.5), frag([(0, 8), (10, 8)], score=0.9)]
    params = st.StitchParams(dedup_chamfer=tol, dedup_cover=1.0)
    assert positions(st.dedup_fragments(frags, params), frags) == kept


def test_dedup_edges():
    empty = []
    out = st.dedup_fragments(empty, None)
    assert out == [] and out is not empty
    one = [frag(hline(0, 10))]
    assert st.dedup_fragments(one, None) == one          # nothing to compare: params never read
    for bad in [tuple(one), None, type("L", (list,), {})(one)]:
        with pytest.raises(TypeError):
            st.dedup_fragments(bad, st.StitchParams())
    with pytest.raises(TypeError):
        st.dedup_fragments(one * 2, st.StitchParams(dedup_chamfer="8"))


# ------------------------------------------------------------ join candidates

def test_no_candidates_without_two_cut_ends():
    p = st.StitchParams()
    assert st._join_candidates([], p) == []
    assert st._join_candidates([frag(hline(0, 100), cut=(False, True)), frag(hline(90, 200))], p) == []
    u_turn = [(0, 0), (50, 0), (50, 10), (0, 10)]          # both ends cut, ten pixels apart
    assert st._join_candidates([frag(u_turn, cut=(True, True))], p) == []
    with pytest.raises(TypeError):
        st._join_candidates((frag(u_turn),), p)


def test_overlapping_pieces_give_one_candidate_of_both_directions():
    a, b = hline(0, 512), hline(448, 900)
    frags = [frag(a, cut=(False, True)), frag(b, cut=(True, False))]
    p = st.StitchParams()
    (cost, i, end_i, j, end_j), = st._join_candidates(frags, p)
    r1, r2 = st._continuation(a, b, p), st._continuation(b[::-1], a[::-1], p)
    assert (i, end_i, j, end_j) == (0, 1, 1, 0)
    assert cost == (r1[0] + r2[0]) + 0.5 * (r1[1] + r2[1]) and cost < 2.0
    assert r1[0] <= 8.0 and r1[1] == pytest.approx(0.0, abs=1e-6)


def test_facing_collinear_ends_cost_the_gap_twice():
    frags = [frag([(0, 0), (100, 0)], cut=(False, True)), frag([(110, 0), (200, 0)], cut=(True, False))]
    assert st._join_candidates(frags, st.StitchParams()) == [(20.0, 0, 1, 1, 0)]
    frags[1].category_id = 2
    assert st._join_candidates(frags, st.StitchParams()) == []


def test_an_end_alongside_needs_the_duplicate_tolerance():
    a, b = hline(0, 100), hline(50, 200, y=10)       # a's end lies 10 px beside b
    assert st._continuation(a, b, st.StitchParams()) is None
    assert st._continuation(a, b, st.StitchParams(dedup_chamfer=10.5)) is not None


def test_continuation_limits_are_inclusive():
    a, b = hline(0, 100), hline(50, 200, y=7.3)
    d = st._nearest_on_polyline(a[-1], b)[0]
    assert st._continuation(a, b, st.StitchParams(dedup_chamfer=d))[0] == d
    assert st._continuation(a, b, st.StitchParams(dedup_chamfer=np.nextafter(d, 0))) is None
    gap = np.array([[110.0, 0.0], [200.0, 0.0]])
    assert st._continuation(a, gap, st.StitchParams(join_dist=10.0)) == (10.0, 0.0)
    assert st._continuation(a, gap, st.StitchParams(join_dist=9.999)) is None
    bend = np.array([[95.0, 0.0], [195.0, 40.0]])
    angle = st._continuation(a, bend, st.StitchParams(join_angle_deg=180))[1]
    assert 20 < angle < 25
    assert st._continuation(a, bend, st.StitchParams(join_angle_deg=angle))[1] == angle
    assert st._continuation(a, bend, st.StitchParams(join_angle_deg=np.nextafter(angle, 0))) is None


def test_continuation_beyond_a_short_fragment_measures_the_gap():
    a, short = hline(0, 100), np.array([[80.0, 5.0], [95.0, 5.0]])
    dist, angle = st._continuation(a, short, st.StitchParams())
    assert dist == pytest.approx(math.hypot(20, 5)) and angle == pytest.approx(0.0, abs=1e-6)
    assert st._continuation(a, short, st.StitchParams(join_dist=20.0)) is None


@pytest.mark.parametrize("b, limit, expected", [
    ([[100.0, 0.0], [100.0, 0.0]], 45.0, None),              # zero length: 90 degrees
    ([[100.0, 0.0], [100.0, 0.0]], 90.0, (0.0, 90.0)),
    ([[95.0, 0.0], [0.0, 0.0]], 179.0, None),                # travelling back
    ([[95.0, 0.0], [0.0, 0.0]], 180.0, (5.0, 180.0)),
])
def test_continuation_angles(b, limit, expected):
    assert st._continuation(hline(0, 100), np.array(b), st.StitchParams(join_angle_deg=limit)) == expected


def test_candidates_sort_by_cost_ties_in_listing_order_nan_last():
    a = hline(0, 100)
    b = hline(90, 200)
    poisoned = np.array([[92.0, 0.5], [150.0, 0.5], [np.nan, 0.5], [200.0, 0.5]])
    frags = [frag(a, cut=(False, True)), frag(poisoned, cut=(True, False)), frag(b, cut=(True, False)),
             frag(b.copy(), cut=(True, False)), frag(hline(97, 220, y=2), cut=(True, False))]
    p = st.StitchParams(join_angle_deg=180)
    listed = []                                   # every pair of cut ends, in listing order
    ends = [(i, e) for i, f in enumerate(frags) for e in (0, 1) if f.cut_ends[e]]
    for x, (i, ei) in enumerate(ends):
        for j, ej in ends[x + 1:]:
            if i == j:
                continue
            fwd_i = frags[i].points[::-1] if ei == 0 else frags[i].points
            fwd_j = frags[j].points if ej == 0 else frags[j].points[::-1]
            r1, r2 = st._continuation(fwd_i, fwd_j, p), st._continuation(fwd_j[::-1], fwd_i[::-1], p)
            if r1 and r2:
                listed.append(((r1[0] + r2[0]) + 0.5 * (r1[1] + r2[1]), i, ei, j, ej))
    finite = sorted((c for c in listed if not math.isnan(c[0])), key=lambda c: c[0])
    nans = [c for c in listed if math.isnan(c[0])]
    cands = st._join_candidates(frags, p)
    assert nans and cands[:len(finite)] == finite
    assert [c[1:] for c in cands[len(finite):]] == [c[1:] for c in nans]
    order, cost = [c[1:] for c in cands], {c[1:]: c[0] for c in cands}
    assert cost[(0, 1, 2, 0)] == cost[(0, 1, 3, 0)]                 # equal costs keep listing order
    assert order.index((0, 1, 2, 0)) == order.index((0, 1, 3, 0)) - 1


# ------------------------------------------------------------ chains, merging

RING = {(0, 1): (1, 0), (1, 0): (0, 1), (1, 1): (2, 0), (2, 0): (1, 1), (2, 1): (0, 0), (0, 0): (2, 1)}


@pytest.mark.parametrize("n, partner, chains", [
    (3, {}, [[(0, False)], [(1, False)], [(2, False)]]),
    (3, {(0, 1): (1, 1), (1, 1): (0, 1)}, [[(0, False), (1, True)], [(2, False)]]),
    (2, {(0, 0): (1, 1), (1, 1): (0, 0)}, [[(1, False), (0, False)]]),           # the walk backs up to the head
    (3, RING, [[(1, False), (2, False), (0, False)]]),
    (2, {(0, 1): None}, [[(0, False)], [(1, False)]]),
])
def test_walk_chains(n, partner, chains):
    assert st._walk_chains([None] * n, partner) == chains


@pytest.mark.parametrize("frags, partner, error", [
    ([None], {(0, 1): [1, 0]}, TypeError),
    ([None], {(0, 1): (1, 0, 0)}, ValueError),
    ([None], [((0, 1), (1, 0))], TypeError),
    ((None,), {}, TypeError),
])
def test_walk_chains_refuses_malformed_maps(frags, partner, error):
    with pytest.raises(error):
        st._walk_chains(frags, partner)


def test_merge_chain_hands_back_a_single_piece_as_it_is():
    f = frag(hline(0, 100), score=0.7)
    pts, score = st._merge_chain([f], [(0, False)])
    assert pts is f.points and score == 0.7 * 100.0 / 100.0
    back, _ = st._merge_chain([f], [(0, 1)])
    assert np.shares_memory(back, f.points) and np.array_equal(back, f.points[::-1])
    _, zero = st._merge_chain([frag(hline(0, 100), score=-0.0)], [(0, False)])
    assert math.copysign(1.0, zero) == 1.0                     # the sums start from 0.0


def test_merge_chain_trims_the_overlap_and_weights_by_full_length():
    a, b = frag(hline(0, 100), score=0.9), frag(hline(60, 200), score=0.6)
    merged, score = st._merge_chain([a, b], [(0, False), (1, False)])
    s = st._nearest_on_polyline([60.0, 0.0], a.points)[1]       # nearest of 64 samples: 100 * 38 / 63
    assert s == pytest.approx(100 * 38 / 63)
    expected_x = list(range(0, 61, 10)) + [s] + list(range(60, 201, 10))
    assert merged[:, 0] == pytest.approx(expected_x) and not merged[:, 1].any()
    assert score == (0.9 * 100 + 0.6 * 140) / 240


def test_merge_chain_cuts_a_long_line_at_the_projection_itself():
    a, b = frag(hline(0, 1000)), frag(hline(600.25, 2000))     # a: more than 63 spacings of 4 px
    merged, _ = st._merge_chain([a, b], [(0, False), (1, False)])
    assert merged[:, 0].tolist() == [*range(0, 601, 10), *hline(600.25, 2000)[:, 0]] and not merged[:, 1].any()


@pytest.mark.parametrize("tol", [8.0, 1.0, 1e-6])
def test_overlapping_pieces_of_a_long_line_join_at_any_tolerance(tol):
    # c and a face each other 20 px apart and join in the first pass; at a small tolerance its 64
    # samples read b's cut end too far from a, the next pass reads it on the merged line.
    c = frag(hline(-500, -20), cut=(False, True))
    a, b = frag(hline(0, 1000), cut=(True, True)), frag(hline(600.25, 2000), cut=(True, False))
    (rec,) = st.stitch([c, a, b], st.StitchParams(dedup_chamfer=tol, dp_eps=0.0))
    expected = [*hline(-500, -20)[:, 0], *range(0, 601, 10), *hline(600.25, 2000)[:, 0]]
    assert rec["points"][:, 0].tolist() == expected and not rec["points"][:, 1].any()
    assert rec["cut_ends"] == (False, False)


@pytest.mark.parametrize("second, expected", [
    ([(10, 0), (20, 0)], [(0, 0), (10, 0), (20, 0)]),            # projects on the last sample: no cut
    ([(-5, 0), (-5, 10)], [(0, 0), (-5, 0), (-5, 10)]),          # on the first sample: back to one point
])
def test_merge_chain_projection_ends(second, expected):
    frags = [frag([(0, 0), (10, 0)]), frag(second)]
    merged, _ = st._merge_chain(frags, [(0, False), (1, False)])
    assert merged.tolist() == [list(map(float, v)) for v in expected]


def test_merge_chain_follows_reversed_pieces():
    frags = [frag(hline(100, 0)), frag(hline(300, 90))]             # both stored right to left
    merged, _ = st._merge_chain(frags, [(0, True), (1, True)])
    assert merged[0].tolist() == [0, 0] and merged[-1].tolist() == [300, 0]
    assert np.all(np.diff(merged[:, 0]) > -2.0)


@pytest.mark.parametrize("chain, error", [
    ([], AssertionError), ([(0,)], ValueError), ([[0, False]], TypeError), ([(5, False)], IndexError),
])
def test_merge_chain_refuses_bad_chains(chain, error):
    with pytest.raises(error):
        st._merge_chain([frag(hline(0, 10))], chain)


# ------------------------------------------------------------------ records out

class SpecSpy:
    """A label space whose spec answers n_points and records every call."""

    def __init__(self, n_points):
        self.n_points, self.calls = n_points, []

    def spec(self, cid):
        self.calls.append(cid)
        return type("Spec", (), {"n_points": self.n_points})()


WIGGLE = np.array([(0, 0), (10, 1.5), (20, 0), (30, 1.5), (40, 0)], dtype=float)


def test_result_record_kinds_and_canonical_flags():
    r = st._result(np.array([(10, 0), (10, 0), (5, 0.5), (0, 0)]), np.float64(2.7), np.float32(0.5), [1, 0],
                   st.StitchParams(dp_eps=0), None, True)
    assert list(r) == ["category_id", "score", "points", "cut_ends"]
    assert r["category_id"] == 2 and type(r["category_id"]) is int
    assert type(r["score"]) is float and r["score"] == 0.5
    assert r["points"].tolist() == [[0, 0], [5, 0.5], [10, 0]]          # duplicates gone, reversed
    assert r["cut_ends"] == (False, True)


@pytest.mark.parametrize("dp_eps, n_vertices", [(2.0, 2), (0.5, 5), (0, 5), (-1, 5), (float("nan"), 5)])
def test_result_simplifies_only_for_a_positive_tolerance(dp_eps, n_vertices):
    r = st._result(WIGGLE, 1, 0.9, (False, False), st.StitchParams(dp_eps=dp_eps), None, True)
    assert len(r["points"]) == n_vertices


@pytest.mark.parametrize("space, flag, points, calls, n_out", [
    (None, True, WIGGLE, None, 5),
    (SpecSpy(2), False, WIGGLE, [], 5),
    (SpecSpy(16), True, WIGGLE, [3], 5),
    (SpecSpy(2), True, WIGGLE, [3], 2),
    (SpecSpy(2), 1, WIGGLE[[0, 4]], [3], 2),
])
def test_result_straightens_two_point_classes_only(space, flag, points, calls, n_out):
    r = st._result(points, 3.9, 0.9, (True, False), st.StitchParams(dp_eps=0.1), space, flag)
    assert len(r["points"]) == n_out and r["cut_ends"] == (True, False)
    if calls is not None:
        assert space.calls == calls and all(type(c) is int for c in space.calls)


def test_result_straightening_keeps_flags_on_their_ends():
    line = WIGGLE[::-1] + (0, 100)                               # starts at x = 40: canonical order reverses
    r = st._result(line, 3, 0.9, (True, False), st.StitchParams(), LabelSpace.load("lines"), True)
    assert len(r["points"]) == 2 and r["points"][0, 0] < r["points"][1, 0]
    assert r["cut_ends"] == (False, True)


@pytest.mark.parametrize("cid, score, cut_ends, dp_eps", [
    ("1", 0.5, (True, False), 2.0),
    (1, "0.5", (True, False), 2.0),
    (1, 0.5, (True,), 2.0),
    (1, 0.5, 5, 2.0),
    (1, 0.5, {0: 1, 1: 0}, 2.0),
    (1, 0.5, (True, False), "2"),
])
def test_result_refuses_bad_values(cid, score, cut_ends, dp_eps):
    with pytest.raises(TypeError):
        st._result(WIGGLE, cid, score, cut_ends, st.StitchParams(dp_eps=dp_eps), None, True)
    if dp_eps == 2.0:                                          # converted on entry, before the line is read
        with pytest.raises(TypeError):
            st._result("not a line", cid, score, cut_ends, st.StitchParams(dp_eps=dp_eps), None, True)


# ------------------------------------------------------------------- stitch

def chip_fragments(line, chips, image_wh, scores, cid=1, chip=512):
    """Fragments of one line as a predictor reports them from the given chip origins."""
    out = []
    for (x0, y0), score in zip(chips, scores):
        for part in g.clip_to_box(line, x0, y0, min(x0 + chip, image_wh[0]), min(y0 + chip, image_wh[1])):
            local = part - (x0, y0)
            flags = st.cut_flags(local, x0, y0, chip, chip, *image_wh)
            out.append(st.Fragment(local + (x0, y0), cid, score, cut_ends=flags))
    return out


def wavy_line(x0, x1, y=200.0):
    xs = np.linspace(x0, x1, int((x1 - x0) / 20) + 1)
    return np.column_stack([xs, y + 30 * np.sin(xs / 150)])


def weighted(frags):
    lengths = [g.arc_length(f.points) for f in frags]
    return sum(f.score * w for f, w in zip(frags, lengths)) / sum(lengths)


@pytest.mark.parametrize("reverse", [False, True])
def test_fragments_across_chip_borders_join_into_one_line(reverse):
    line = wavy_line(100, 1300)
    line = line[::-1] if reverse else line
    frags = chip_fragments(line, [(0, 0), (448, 0), (896, 0)], (1400, 512), [0.9, 0.6, 0.8])
    assert [f.cut_ends for f in frags] == ([(False, True), (True, True), (True, False)] if not reverse
                                           else [(True, False), (True, True), (False, True)])
    out = st.stitch(frags)
    assert len(out) == 1
    rec = out[0]
    assert rec["cut_ends"] == (False, False) and rec["category_id"] == 1
    assert rec["score"] == pytest.approx(weighted(frags), rel=1e-12)
    assert rec["points"][0].tolist() == line[0 if not reverse else -1].tolist()
    assert rec["points"][-1].tolist() == line[-1 if not reverse else 0].tolist()
    assert np.all(np.diff(rec["points"][:, 0]) > 0)                  # the overlap bands appear once
    assert g.chamfer_distance(rec["points"], line, n_samples=400) < 1.0


@pytest.mark.parametrize("reverse", [False, True])
def test_outer_cut_ends_survive_the_join_on_their_endpoints(reverse):
    line = wavy_line(100, 1600)                              # runs on into a chip that found nothing
    line = line[::-1] if reverse else line
    frags = chip_fragments(line, [(0, 0), (448, 0), (896, 0)], (2400, 512), [0.9, 0.6, 0.8])
    out = st.stitch(frags)
    assert len(out) == 1 and out[0]["cut_ends"] == (False, True)
    assert out[0]["points"][0, 0] == 100 and out[0]["points"][-1, 0] == pytest.approx(1408)


def road_piece(x0, xa, xb, score, cid=1):
    """The stretch xa..xb of a road along y = 100 as the 256 px chip at x0 of a 448² raster reports it."""
    local = np.array([[xa - x0, 100.0], [xb - x0, 100.0]])
    return st.Fragment(local + (x0, 0), cid, score, cut_ends=st.cut_flags(local, x0, 0, 256, 256, 448, 448))


@pytest.mark.parametrize("road_score, copy_score", [(0.8, 0.9), (0.9, 0.8)])
def test_a_road_and_a_copy_of_its_end_give_one_line_whichever_scored_higher(road_score, copy_score):
    road, copy = road_piece(0, 0, 240, road_score), road_piece(192, 192, 240, copy_score)
    assert road.cut_ends == (False, False) and copy.cut_ends == (True, False)
    for frags in ([road, copy], [copy, road]):
        (rec,) = st.stitch(frags)
        assert rec["points"].tolist() == [[0, 100], [240, 100]]
        assert rec["score"] == road_score and rec["cut_ends"] == (False, False)


# A line whole inside one chip near its border, clipped at that border by the next chip (256 px chips
# overlapping by 64): the clipped piece lies along the whole one and the whole one along it.
BORDER_LINES = {
    "across": ([[188.0, 100.0], [250.0, 100.0]], [(0, 0), (192, 0)], (448, 256)),
    "down": ([[100.0, 188.0], [100.0, 250.0]], [(0, 0), (0, 192)], (256, 448)),
    "oblique, through a corner": ([[188.0, 188.0], [250.0, 250.0]], [(0, 0), (192, 192)], (448, 448)),
}


@pytest.mark.parametrize("scores", [(0.7, 0.9), (0.9, 0.7)], ids=["clipped higher", "whole higher"])
@pytest.mark.parametrize("line, chips, image_wh", BORDER_LINES.values(), ids=BORDER_LINES.keys())
def test_a_line_beside_a_chip_border_comes_back_whole_whichever_chip_scored_higher(line, chips, image_wh, scores):
    whole, clipped = chip_fragments(np.array(line), chips, image_wh, scores, chip=256)
    assert whole.cut_ends == (False, False) and clipped.cut_ends == (True, False)
    for frags in ([whole, clipped], [clipped, whole]):
        (rec,) = st.stitch(frags)
        assert rec["points"].tolist() == line and rec["cut_ends"] == (False, False)
        assert rec["score"] == pytest.approx(scores[0], rel=1e-12)


COPY_CASES = {
    "a short copy inside a long piece goes": ([(0, 0, 240, 0.5, 1), (192, 200, 230, 0.9, 1)], [(1, 0, 240, 0.5)]),
    "a copy reaching past the long piece's end stays and joins": (
        [(0, 0, 256, 0.5, 1), (192, 192, 400, 0.9, 1)], [(1, 0, 400, (0.5 * 256 + 0.9 * 208) / 464)]),
    "a copy of another class stays": ([(0, 0, 240, 0.5, 1), (192, 192, 240, 0.9, 2)],
                                      [(1, 0, 240, 0.5), (2, 192, 240, 0.9)]),
    "equal scores: the copy goes": ([(0, 0, 240, 0.8, 1), (192, 192, 240, 0.8, 1)], [(1, 0, 240, 0.8)]),
}


@pytest.mark.parametrize("pieces, lines", COPY_CASES.values(), ids=COPY_CASES.keys())
def test_copies_of_a_stretch_of_a_long_piece(pieces, lines):
    out = st.stitch([road_piece(*p) for p in pieces])
    got = sorted((r["category_id"], *r["points"][[0, -1], 0].tolist(), r["score"]) for r in out)
    assert [r["points"].shape for r in out] == [(2, 2)] * len(lines)
    assert got == [pytest.approx(line, rel=1e-12) for line in lines]


def test_a_copy_inside_a_nan_scored_line_goes():
    # NaN ranks below every score, so the better-scored copy lying along the line goes.
    line, copy = st.Fragment(hline(0, 240), 1, float("nan")), st.Fragment(hline(100, 160, 2.0), 1, 0.9)
    assert st.dedup_fragments([line, copy], st.StitchParams()) == [line]


def test_a_copy_along_a_merged_line_whose_mean_rounds_below_the_pieces_score_goes():
    # The two pieces' length-weighted mean of 0.0005 rounds to 0.0, the stub's own 0.0005 to
    # 0.001: the stub comes first in the second pass and the merged line drops it.
    x = lambda x0, x1, y=0.0: np.array([(float(v), y) for v in np.arange(x0, x1 + 1e-9, 10.0)])
    a = st.Fragment(x(0, 160), 1, 0.0005, cut_ends=(False, True))
    b = st.Fragment(x(146, 326), 1, 0.0005, cut_ends=(True, False))
    stub = st.Fragment(x(106, 206, 2.0), 1, 0.0005)
    (rec,) = st.stitch([a, b, stub])
    assert rec["points"][[0, -1]].tolist() == [[0, 0], [326, 0]]


def test_empty_inputs_give_a_new_empty_list():
    short = [st.Fragment([(1, 1)], 1, 0.5), st.Fragment([(2, 2), (2, 2)], 1, 0.5)]
    for params in [None, st.StitchParams(enabled=False)]:
        for given in [[], short]:
            out = st.stitch(given, params)
            assert out == [] and out is not given


def test_joining_off_gives_one_record_per_fragment():
    a = st.Fragment(hline(100, 0), np.int64(2), np.float32(0.25), cut_ends=(True, False))
    frags = [a, st.Fragment(hline(100, 0), 2, 0.5), st.Fragment([(5, 5)], 1, 0.5)]
    out = st.stitch(frags, st.StitchParams(enabled=False), None, False)
    assert len(out) == 2
    assert out[0]["score"] == 0.25 and type(out[0]["score"]) is float and type(out[0]["category_id"]) is int
    assert out[0]["cut_ends"] == (False, True) and out[0]["points"].tolist() == [[0, 0], [100, 0]]


def test_a_lone_fragment_keeps_its_score():
    f = frag(WIGGLE, score=0.3)
    (rec,) = st.stitch([f])
    w = max(g.arc_length(f.points), 1e-6)
    assert rec["score"] == 0.3 * w / w and len(rec["points"]) == 2          # default dp_eps 2.0


def test_the_cheaper_candidate_takes_a_shared_end():
    a = frag(hline(0, 100), score=0.9, cut=(False, True))
    straight = frag(hline(90, 200), score=0.8, cut=(True, False))
    bent = frag([(93, 2), (150, 22), (200, 40)], score=0.7, cut=(True, False))
    frags = [a, straight, bent]
    cands = st._join_candidates(frags, st.StitchParams())
    assert [c[3] for c in cands] == [1, 2]                   # bent was a's only other candidate
    out = st.stitch(frags)
    assert len(out) == 2
    assert out[0]["points"][-1].tolist() == [200, 0] and out[0]["cut_ends"] == (False, False)
    assert out[1]["cut_ends"] == (True, False)


def arc(a0, a1, r=100.0):
    t = np.radians(np.arange(a0, a1 + 1e-9, 5.0))
    return np.column_stack([r * np.cos(t), r * np.sin(t)])


def test_a_ring_of_joins_becomes_one_line_cut_at_both_ends():
    frags = [frag(arc(k * 120 - 5, k * 120 + 125), score=0.5 + 0.1 * k, cut=(True, True)) for k in range(3)]
    p = st.StitchParams()
    partner = {}
    for _, i, ei, j, ej in st._join_candidates(frags, p):
        if (i, ei) not in partner and (j, ej) not in partner:
            partner[(i, ei)], partner[(j, ej)] = (j, ej), (i, ei)
    assert partner == RING
    (rec,) = st.stitch(frags, st.StitchParams(dp_eps=0))
    assert rec["cut_ends"] == (True, True)
    assert rec["score"] == pytest.approx(weighted(frags))
    start = frags[1].points[0]                              # the chain enters fragment 1 first
    assert any(np.array_equal(end, start) for end in (rec["points"][0], rec["points"][-1]))


def test_stitch_arguments():
    f = frag(hline(0, 50))
    for bad in [(f,), None, type("L", (list,), {})([f])]:
        with pytest.raises(TypeError):
            st.stitch(bad)
    with pytest.raises(TypeError):
        st.stitch([f], None, None, True, 1)
    with pytest.raises(TypeError):                             # no truth value, whatever numpy raises
        st.stitch([f], None, None, np.array([True, False]))
    with pytest.raises(AttributeError):
        st.stitch([f], object())
    assert st.stitch(fragments=[f], params=0, labelspace=None, straighten_2pt=0)[0]["points"].tolist() == [
        [0, 0], [50, 0]]


def test_stitch_leaves_its_inputs_alone():
    frags = chip_fragments(wavy_line(100, 1300), [(0, 0), (448, 0), (896, 0)], (1400, 512), [0.9, 0.6, 0.8])
    before = [(f.points.copy(), f.cut_ends, f.score) for f in frags]
    given = list(frags)
    out = st.stitch(frags)
    assert len(frags) == len(given) and all(a is b for a, b in zip(frags, given))
    for f, (pts, cuts, score) in zip(frags, before):
        assert np.array_equal(f.points, pts) and f.cut_ends == cuts and f.score == score
        assert not any(np.shares_memory(r["points"], f.points) for r in out)


class EmptyingFragment:
    """A fragment whose points property empties the list it was passed in."""

    def __init__(self, owner, cut=(True, True)):
        self.owner, self.category_id, self.score, self.cut_ends = owner, 1, 0.5, cut

    @property
    def points(self):
        self.owner.clear()
        return np.array([[0.0, 0.0], [10.0, 0.0]])


@pytest.mark.parametrize("call", [
    lambda frags: st.stitch(frags),
    lambda frags: st.dedup_fragments(frags, st.StitchParams()),
    lambda frags: st._join_candidates(frags, st.StitchParams()),
], ids=["stitch", "dedup", "join_candidates"])
def test_a_list_emptied_while_it_is_read_is_read_as_given(call):
    frags = []
    frags.extend(EmptyingFragment(frags) for _ in range(40))
    given = list(frags)
    out = call(frags)
    assert isinstance(out, list) and all(x in given or isinstance(x, (dict, tuple)) for x in out)


def test_merge_chain_reads_a_chain_emptied_by_its_own_index():
    frags = [st.Fragment([(0, 0), (10, 0)], 1, 0.5), st.Fragment([(10, 0), (20, 0)], 1, 0.5)]
    chain = []

    class Emptying:
        def __index__(self):
            chain.clear()
            return 0

    chain.extend([(Emptying(), False), (1, False)])
    merged, score = st._merge_chain(frags, chain)
    assert merged.tolist() == [[0, 0], [10, 0], [20, 0]] and score == pytest.approx(0.5)


# ------------------------------------------- against the unpruned walk

@pytest.fixture(scope="module")
def bench():
    return load_bench()


PARAM_VARIANTS = {
    "defaults": {},
    "wide reach": {"join_dist": 40.0, "tangent_len": 30.0, "join_angle_deg": 60.0},
    "eager duplicates": {"dedup_chamfer": 12.0, "dedup_cover": 0.5, "dp_eps": 0.0},
    "no margins": {"dedup_chamfer": 0.0, "join_dist": 0.0},
    "unbounded reach": {"join_dist": float("inf"), "dedup_chamfer": float("nan")},
}


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("variant", PARAM_VARIANTS.values(), ids=PARAM_VARIANTS.keys())
def test_stitch_matches_the_unpruned_walk(bench, seed, variant):
    frags = bench.make_scene(25, 2048, 2048, seed=seed, n_classes=3, dup_rate=0.3)
    params = st.StitchParams(**variant)
    space = SpecSpy(2) if seed == 2 else None
    assert bench.same_records(st.stitch(frags, params, space), bench.reference_stitch(frags, params, space))
    work = bench.reference_dedup(frags, params)
    assert positions(st.dedup_fragments(frags, params), frags) == positions(work, frags)
    assert st._join_candidates(work, params) == bench.reference_join_candidates(work, params)


# The lines of the example's scene, in fractions of a 384 px raster: cut into chips of 128 px
# overlapping by 32, the road and the railway cross squares where four chips overlap.
CORNER_SCENE = [
    ("road", [(0.02, 0.30), (0.35, 0.36), (0.62, 0.55), (0.98, 0.62)]),
    ("railway", [(0.20, 0.98), (0.30, 0.60), (0.45, 0.30), (0.55, 0.02)]),
    ("power line", [(0.05, 0.85), (0.95, 0.80)]),
]


def test_chips_of_lines_through_four_chip_corners_stitch_back_into_the_lines(bench, tmp_path):
    lines = [(label, np.array(p) * 384) for label, p in CORNER_SCENE]
    frags, truth = bench.converted_scene(tmp_path, 384, lines)
    assert len(bench.reference_stitch(frags, max_passes=1)) > len(truth)      # one pass leaves chains apart
    out = st.stitch(frags)
    assert sorted(r["category_id"] for r in out) == sorted(cid for _, cid in truth) == [1, 2, 3]
    for points, cid in truth:
        (rec,) = [r for r in out if r["category_id"] == cid]
        line = rec["points"] if np.allclose(rec["points"][0], points[0], atol=1e-6) else rec["points"][::-1]
        assert line.shape == points.shape and np.allclose(line, points, rtol=0, atol=1e-6)
        assert rec["cut_ends"] == (False, False) and rec["score"] == 1.0


def on_line(line, x):
    """The point at x on the last segment of line."""
    (x0, y0), (x1, y1) = line[-2], line[-1]
    return [x, y0 + (y1 - y0) * (x - x0) / (x1 - x0)]


@pytest.mark.parametrize("score, stub_score", [(1.0, 1.0), (0.6, 0.9)])
def test_a_piece_lying_on_a_long_merged_line_goes_in_the_next_pass(score, stub_score):
    line = np.array([(0, 1132), (0, 1104), (832, 479)], dtype=float)
    stub = frag([(256, 912), (107, 1024)], score=stub_score)  # on the line, 64 samples read its ends 8.2 px away
    a = frag([*line[:2], on_line(line, 200)], score=score, cut=(False, True))
    b = frag([on_line(line, 150), line[2]], score=score, cut=(True, False))
    assert len(st.dedup_fragments([a, b, stub], st.StitchParams())) == 3   # neither piece alone covers it
    (rec,) = st.stitch([a, b, stub])
    assert np.allclose(rec["points"], line, rtol=0, atol=1e-9) and rec["cut_ends"] == (False, False)
    assert rec["score"] == pytest.approx(score, rel=1e-12)


# Long lines through squares where four chips of 256 px overlapping by 64 overlap, on a 1536 px raster.
LONG_CORNER_SCENE = [
    ("road", [(20, 224), (608, 416), (992, 992), (1344, 1184), (1516, 1500)]),
    ("railway", [(100, 1516), (416, 1184), (800, 800), (1184, 224), (1300, 20)]),
    ("railway", [(20, 900), (416, 800), (992, 608), (1516, 700)]),
    ("road", [(1516, 30), (1184, 416), (608, 608), (224, 1344), (30, 1400)]),
]


def test_long_lines_through_chip_corners_stitch_back_into_the_lines(bench, tmp_path):
    lines = [(label, np.array(p, dtype=float)) for label, p in LONG_CORNER_SCENE]
    frags, truth = bench.converted_scene(tmp_path, 1536, lines, chip=256, overlap=64)
    out, raw = st.stitch(frags), st.stitch(frags, st.StitchParams(dp_eps=0.0))
    assert len(out) == len(raw) == len(truth)
    for points, cid in truth:
        (rec,) = [r for r in out if r["category_id"] == cid and g.coverage(r["points"], points, 2.0) >= 0.5]
        line = rec["points"] if np.allclose(rec["points"][0], points[0], atol=1e-6) else rec["points"][::-1]
        assert line.shape == points.shape and np.allclose(line, points, rtol=0, atol=1e-6)
        assert rec["cut_ends"] == (False, False) and rec["score"] == 1.0
        # Unsimplified, each join cuts the line so far at the projection of where the next piece
        # starts (64 samples of the line so far stepped back up to 13 px here).
        (unsimplified,) = [r["points"] for r in raw
                           if r["category_id"] == cid and g.coverage(r["points"], points, 2.0) >= 0.5]
        assert not bench.back_steps(unsimplified, points, tol=2.0 + 1e-9)


def test_stitch_survives_non_finite_input(bench):
    frags = bench.make_scene(20, 2048, 2048, seed=4, dup_rate=0.3)
    frags[3].points[2] = np.nan
    frags[5].points[:] = np.nan
    frags[7].points[1] = np.inf
    frags[9].points *= 1e300
    frags[11].score = float("nan")
    frags[12].score = float("nan")
    frags.append(st.Fragment([(0, 0), (np.nan, np.nan), (5, 5)], 1, float("nan"), cut_ends=(True, True)))
    for params in [st.StitchParams(), st.StitchParams(join_angle_deg=180.0, dedup_chamfer=np.inf)]:
        out = st.stitch(frags, params)
        assert 0 < len(out) <= len(frags)
        assert all(r["points"].ndim == 2 and r["points"].shape[1] == 2 for r in out)
