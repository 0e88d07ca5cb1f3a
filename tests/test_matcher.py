"""Hungarian matcher: construction, matching costs and per-image assignment."""
import itertools
import json
import os
import subprocess
import sys
import threading

import pytest
import torch

from ostrel_trazel.losses import matcher as matcher_module
from ostrel_trazel.losses.focal import focal_match_cost
from ostrel_trazel.losses.matcher import PolylineHungarianMatcher, masked_l1_matrix, reverse_padded_points
from tests.loading import UNDER_A_TASK_LIMIT, run_python


def make_targets(mask_rows, K=3, P=4, seed=0):
    g = torch.Generator().manual_seed(seed)
    mask = torch.tensor(mask_rows, dtype=torch.bool)
    B, G = mask.shape
    n = torch.randint(1, P + 1, (B, G), generator=g)
    valid = torch.arange(P)[None, None] < n[..., None]
    points = torch.rand(B, G, P, 2, generator=g)
    last = points.gather(2, (n - 1).clamp_min(0)[..., None, None].expand(B, G, 1, 2))
    points = torch.where(valid[..., None], points, last)  # vertex-slot rule
    labels = torch.randint(1, K + 1, (B, G), generator=g)
    return {"inst_mask": mask, "labels": labels, "points": points, "valid": valid}


def make_preds(B, N, K=3, P=4, seed=1):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(B, N, K, generator=g), torch.rand(B, N, P, 2, generator=g)


def brute_force_total(cost):
    N, M = cost.shape
    if N >= M:
        return min(sum(cost[q, j] for j, q in enumerate(qs)) for qs in itertools.permutations(range(N), M))
    return min(sum(cost[i, g] for i, g in enumerate(gs)) for gs in itertools.permutations(range(M), N))


# ------------------------------------------------------------------ module


def test_module_names_and_constant():
    assert matcher_module.__doc__.startswith("Hungarian matching between point-set queries and polyline ground truth.")
    assert matcher_module._BIG == 1e6 and type(matcher_module._BIG) is float
    assert matcher_module.focal_match_cost is focal_match_cost
    assert PolylineHungarianMatcher.__doc__ == (
        "Per-image Hungarian assignment with focal class cost + orientation-invariant point cost.")
    assert PolylineHungarianMatcher.__module__ == "ostrel_trazel.losses.matcher"


IMPORT_SCRIPT = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "ostrel_trazel.losses.focal":
            raise ImportError("blocked")
if sys.argv[1] == "block":
    sys.meta_path.insert(0, Block())
try:
    import ostrel_trazel.losses.matcher
except ImportError:
    print("import failed")
else:
    print("focal loaded" if "ostrel_trazel.losses.focal" in sys.modules else "focal missing")
"""


@pytest.mark.parametrize("mode, expected", [("plain", "focal loaded"), ("block", "import failed")])
def test_importing_the_matcher_imports_focal(mode, expected):
    out = subprocess.run([sys.executable, "-c", IMPORT_SCRIPT, mode], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == expected


# ------------------------------------------------------------ construction


def test_constructor_stores_floats_and_registers_nothing():
    m = PolylineHungarianMatcher()
    assert (m.cost_class, m.cost_point, m.focal_alpha, m.focal_gamma) == (2.0, 5.0, 0.25, 2.0)
    m = PolylineHungarianMatcher(1, 3, focal_gamma=0, focal_alpha=-1)
    assert (m.cost_class, m.cost_point, m.focal_alpha, m.focal_gamma) == (1.0, 3.0, -1.0, 0.0)
    assert all(type(v) is float for v in (m.cost_class, m.cost_point, m.focal_alpha, m.focal_gamma))
    assert isinstance(m, torch.nn.Module)
    assert list(m.parameters()) == [] and list(m.buffers()) == [] and m.state_dict() == {}


@pytest.mark.parametrize("args, kwargs", [(("2",), {}), ((), {"focal_gamma": None}), ((1, 2, 3, 4, 5), {}),
                                          ((), {"weight": 1.0})])
def test_constructor_refuses_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        PolylineHungarianMatcher(*args, **kwargs)


# ----------------------------------------------------------------- reversal


def test_reverse_follows_the_vertex_slot_rule():
    points = torch.arange(4 * 4 * 2, dtype=torch.float64).reshape(4, 4, 2)
    valid = torch.tensor([[1, 1, 1, 1], [1, 1, 0, 0], [1, 0, 0, 0], [0, 0, 0, 0]], dtype=torch.bool)
    got = reverse_padded_points(points, valid)
    assert got.dtype == torch.float64 and got.shape == points.shape
    expected_slots = [[3, 2, 1, 0], [1, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]
    for m, slots in enumerate(expected_slots):
        assert torch.equal(got[m], points[m, slots])


def test_reverse_uses_only_the_count_of_a_mask_and_caps_it():
    points = torch.rand(2, 3, 2)
    not_prefix = torch.tensor([[False, True, True], [False, False, True]])
    assert torch.equal(reverse_padded_points(points, not_prefix),
                       reverse_padded_points(points, torch.tensor([[True, True, False], [True, False, False]])))
    big = torch.tensor([[5, 5, 5], [9, 0, 0]])  # counts above P reverse the whole row
    assert torch.equal(reverse_padded_points(points, big), points.flip(1))


def test_reverse_keeps_the_gradient_and_the_inputs():
    points = torch.rand(3, 4, 2, requires_grad=True)
    valid = torch.ones(3, 4, dtype=torch.bool)
    before = points.detach().clone()
    reverse_padded_points(points, valid).sum().backward()
    assert torch.equal(points.grad, torch.ones_like(points))
    assert torch.equal(points.detach(), before)


@pytest.mark.parametrize("shape, text", [((5, 20), "(5, 20)"), ((3, 4, 3), "(3, 4, 3)"), ((), "()")])
def test_reverse_refuses_points_of_another_shape(shape, text):
    with pytest.raises(ValueError) as err:
        reverse_padded_points(torch.zeros(shape), None)  # valid is never looked at
    assert str(err.value) == "points must be (M, P, 2), got " + text


@pytest.mark.parametrize("valid_shape", [(3, 5), (2, 4), (4,), (3, 4, 1)])
def test_reverse_refuses_a_mask_of_another_shape(valid_shape):
    with pytest.raises(ValueError, match=r"valid must be \(M, P\) = \(3, 4\), got "):
        reverse_padded_points(torch.zeros(3, 4, 2), torch.ones(valid_shape, dtype=torch.bool))


# ---------------------------------------------------------------- masked L1


def test_masked_l1_is_the_mean_distance_over_valid_slots():
    g = torch.Generator().manual_seed(5)
    pred, gt = torch.rand(4, 3, 2, generator=g), torch.rand(5, 3, 2, generator=g)
    valid = torch.tensor([[1, 1, 1], [1, 0, 0], [0, 1, 1], [0, 0, 0], [1, 0, 1]], dtype=torch.bool)
    got = masked_l1_matrix(pred, gt, valid)
    assert got.shape == (4, 5) and got.dtype == torch.float32
    for i in range(4):
        for j in range(5):
            slots = valid[j].nonzero().flatten()
            d = (pred[i, slots] - gt[j, slots]).abs().sum(-1)
            expected = d.mean() if len(slots) else torch.tensor(0.0)
            assert got[i, j].item() == pytest.approx(expected.item(), abs=1e-6)


def test_masked_l1_non_finite_coordinates():
    gt = torch.zeros(2, 2, 2)
    valid = torch.tensor([[True, True], [True, False]])
    pred = torch.zeros(3, 2, 2)
    pred[1, 1, 0] = float("nan")  # masked out for instance 1, still poisons it
    pred[2, 1, 0] = float("inf")
    got = masked_l1_matrix(pred, gt, valid)
    assert torch.equal(got[0], torch.zeros(2))
    assert got[1].isnan().all()
    assert got[2, 0].item() == float("inf") and got[2, 1].isnan()


def test_masked_l1_keeps_the_gradient_and_refuses_a_wrong_mask():
    pred = torch.rand(2, 3, 2, requires_grad=True)
    masked_l1_matrix(pred, torch.rand(4, 3, 2), torch.ones(4, 3, dtype=torch.bool)).sum().backward()
    assert pred.grad is not None
    with pytest.raises(ValueError, match="valid must be"):
        masked_l1_matrix(pred, torch.rand(4, 3, 2), torch.ones(3, dtype=torch.bool))


# -------------------------------------------------------------- cost matrix


def test_cost_matrix_combines_class_and_orientation_free_point_cost():
    m = PolylineHungarianMatcher(cost_class=1.5, cost_point=4.0, focal_alpha=0.3, focal_gamma=1.0)
    t = make_targets([[1, 1, 1]])
    logits, pts = make_preds(1, 5)
    labels, gt, valid = t["labels"][0], t["points"][0], t["valid"][0]
    cost, l1_fwd, l1_rev = m.cost_matrix(logits[0].double(), pts[0].half(), labels, gt, valid)
    assert all(x.shape == (5, 3) and x.dtype == torch.float32 for x in (cost, l1_fwd, l1_rev))
    pred = pts[0].half().float()
    torch.testing.assert_close(l1_fwd, masked_l1_matrix(pred, gt, valid))
    torch.testing.assert_close(l1_rev, masked_l1_matrix(pred, reverse_padded_points(gt, valid), valid))
    expected = 1.5 * focal_match_cost(torch.sigmoid(logits[0]), labels, 0.3, 1.0) + 4.0 * torch.minimum(l1_fwd, l1_rev)
    torch.testing.assert_close(cost, expected)
    m.cost_point = 0
    torch.testing.assert_close(m.cost_matrix(logits[0], pts[0], labels, gt, valid)[0],
                               1.5 * focal_match_cost(torch.sigmoid(logits[0]), labels, 0.3, 1.0))


def test_cost_matrix_records_no_gradient_and_restores_the_mode():
    m = PolylineHungarianMatcher()
    logits, pts = make_preds(1, 4)
    logits.requires_grad_(True)
    t = make_targets([[1, 1]])
    cost, l1_fwd, _ = m.cost_matrix(logits[0], pts[0], t["labels"][0], t["points"][0], t["valid"][0])
    assert not cost.requires_grad and not l1_fwd.requires_grad
    assert torch.is_grad_enabled()
    with pytest.raises(ValueError):
        m.cost_matrix(logits[0], pts[0], torch.tensor([0, 1]), t["points"][0], t["valid"][0])
    assert torch.is_grad_enabled()
    with torch.no_grad():
        m.cost_matrix(logits[0], pts[0], t["labels"][0], t["points"][0], t["valid"][0])
        assert not torch.is_grad_enabled()


def test_cost_matrix_under_autocast_and_without_instances():
    m = PolylineHungarianMatcher()
    logits, pts = make_preds(1, 4)
    t = make_targets([[1, 1]])
    with torch.autocast("cpu", dtype=torch.bfloat16):
        out = m.cost_matrix(logits[0].bfloat16(), pts[0].bfloat16(), t["labels"][0], t["points"][0], t["valid"][0])
    assert all(x.dtype == torch.float32 for x in out)
    empty = m.cost_matrix(logits[0], pts[0], torch.zeros(0, dtype=torch.long), torch.zeros(0, 4, 2),
                          torch.zeros(0, 4, dtype=torch.bool))
    assert all(x.shape == (4, 0) for x in empty)


def broadcast_costs(m, logits, pred_points, labels, points, valid):
    """The matching costs written as the plain (N, M, P, 2) broadcast."""
    prob, pred, gt = logits.float().sigmoid(), pred_points.float(), points.float()
    v = valid.float()
    norm = v.sum(-1).clamp_min(1.0)

    def l1(g):
        return ((pred[:, None] - g[None]).abs().sum(-1) * v[None]).sum(-1) / norm

    l1_fwd, l1_rev = l1(gt), l1(reverse_padded_points(gt, valid))
    c_cls = focal_match_cost(prob, labels, m.focal_alpha, m.focal_gamma)
    return c_cls * m.cost_class + torch.minimum(l1_fwd, l1_rev) * m.cost_point, l1_fwd, l1_rev


def same_values(a, b):
    """Equal entry for entry, NaN where the other has NaN."""
    return a.dtype == b.dtype and torch.equal(a.isnan(), b.isnan()) and torch.equal(a.nan_to_num(0), b.nan_to_num(0))


def messy_instances(M, P, g):
    """Random lines with odd slot weights: gaps, counts above 1, an empty mask, non-finite vertices."""
    points = torch.randn(M, P, 2, generator=g) * 3
    valid = torch.randint(0, 3, (M, P), generator=g)
    valid[0] = 0
    if M > 1:
        valid[1] = 1
    points[-1, 0, 0] = float("nan")
    points[M // 2, P - 1, 1] = float("inf")
    return points, valid


# Sizes around the vector width (8) and the query tiles of the point cost.
@pytest.mark.parametrize("N, M, P", [(1, 1, 1), (5, 3, 3), (7, 4, 7), (9, 2, 8), (3, 6, 9), (40, 11, 16),
                                     (300, 30, 20), (17, 64, 33), (2, 1, 300), (0, 4, 5), (40, 700, 50)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16])
def test_cost_matrix_gives_the_values_of_the_broadcast(N, M, P, dtype):
    g = torch.Generator().manual_seed(N * 1000 + M * 10 + P)
    m = PolylineHungarianMatcher(cost_class=1.5, cost_point=4.0)
    logits = torch.randn(N, 3, generator=g).to(dtype)
    pred = (torch.randn(N, P, 2, generator=g) * 3).to(dtype)
    if N > 2:
        pred[1, 0, 1] = float("nan")
        pred[2, -1, 0] = float("-inf")
    points, valid = messy_instances(M, P, g)
    labels = torch.randint(1, 4, (M,), generator=g)
    got = m.cost_matrix(logits, pred, labels, points.to(dtype), valid)
    want = broadcast_costs(m, logits, pred, labels, points.to(dtype), valid)
    assert all(same_values(a, b) for a, b in zip(got, want))


@pytest.mark.parametrize("threads", [1, 3])
def test_cost_matrix_is_the_same_for_any_thread_count(threads):
    g = torch.Generator().manual_seed(7)
    m = PolylineHungarianMatcher()
    logits, pred = torch.randn(500, 3, generator=g), torch.rand(500, 20, 2, generator=g)[:, :, [1, 0]]
    points, valid = messy_instances(40, 20, g)
    labels = torch.randint(1, 4, (40,), generator=g)
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        got = m.cost_matrix(logits, pred, labels, points, valid.bool())
    finally:
        torch.set_num_threads(before)
    want = broadcast_costs(m, logits, pred, labels, points, valid.bool())
    assert all(same_values(a, b) for a, b in zip(got, want))


def test_cost_matrix_broadcasts_predictions_with_a_single_slot():
    g = torch.Generator().manual_seed(8)
    m = PolylineHungarianMatcher()
    logits, pred = torch.randn(6, 3, generator=g), torch.rand(6, 1, 2, generator=g)
    points, valid = messy_instances(4, 5, g)
    labels = torch.randint(1, 4, (4,), generator=g)
    got = m.cost_matrix(logits, pred, labels, points, valid)
    assert all(same_values(a, b) for a, b in zip(got, broadcast_costs(m, logits, pred, labels, points, valid)))


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and torch.equal(a.view(torch.int32), b.view(torch.int32))


def swapped(t, d0, d1):
    """t with the memory order of dims d0 and d1 exchanged."""
    return t.transpose(d0, d1).contiguous().transpose(d0, d1)


# Layouts whose broadcast sums the slots in another order than row-major tiles
# would, and rows long enough for ATen to split one output over its threads.
@pytest.mark.parametrize("N, M, P, layout", [
    (7, 3, 9, "valid_slots_outer"), (40, 5, 17, "pred_slots_outer"), (3, 12, 8, "points_slots_outer"),
    (5, 4, 33, "valid_one_row_for_all"), (9, 2, 8, "all_slots_outer"), (3, 1, 70000, "plain"),
    (6, 4, 8, "pred_negative_view"), (3, 4, 9, "pred_overlapping"), (5, 3, 9, "points_overlapping")])
def test_cost_matrix_l1_is_bit_for_bit_the_masked_l1_matrix(N, M, P, layout):
    g = torch.Generator().manual_seed(N + M + P)
    m = PolylineHungarianMatcher()
    logits, pred = torch.randn(N, 3, generator=g), torch.rand(N, P, 2, generator=g)
    points, valid = torch.rand(M, P, 2, generator=g), torch.rand(M, P, generator=g) * 2
    if layout in ("valid_slots_outer", "all_slots_outer"):
        valid = swapped(valid, 0, 1)
    if layout in ("pred_slots_outer", "all_slots_outer"):
        pred = swapped(pred, 0, 1)
    if layout in ("points_slots_outer", "all_slots_outer"):
        points = swapped(points, 0, 1)
    if layout == "valid_one_row_for_all":
        valid = valid[:1].expand(M, P)
    if layout == "pred_negative_view":  # a lazily negated view: its memory holds -pred
        pred = torch._neg_view(-pred)
    if layout == "pred_overlapping":  # rows that share elements, in row-major stride order
        pred = torch.rand(38, generator=g).as_strided((N, P, 2), (2, 2, 1))
    if layout == "points_overlapping":
        points = torch.rand(40, generator=g).as_strided((M, P, 2), (3, 2, 1))
    _, l1_fwd, l1_rev = m.cost_matrix(logits, pred, torch.ones(M, dtype=torch.long), points, valid)
    assert same_bits(l1_fwd, masked_l1_matrix(pred, points, valid))
    assert same_bits(l1_rev, masked_l1_matrix(pred, reverse_padded_points(points, valid), valid))


def test_cost_matrix_reports_the_points_shape_before_the_labels():
    m = PolylineHungarianMatcher()
    logits, pts = make_preds(1, 4)
    with pytest.raises(ValueError, match=r"points must be \(M, P, 2\), got \(2, 4\)"):
        m.cost_matrix(logits[0], pts[0], torch.tensor([0, 9]), torch.zeros(2, 4), torch.ones(2, 4, dtype=torch.bool))
    with pytest.raises(ValueError, match="gt_labels must be category ids in 1..K"):
        m.cost_matrix(logits[0], pts[0], torch.tensor([1, 4]), torch.zeros(2, 4, 2), torch.ones(2, 4, dtype=torch.bool))
    with pytest.raises(ValueError, match="gt_labels must be category ids in 1..K"):  # before the broadcast fails
        m.cost_matrix(logits[0], pts[0, :, :3], torch.tensor([1, 4]), torch.zeros(2, 4, 2),
                      torch.ones(2, 4, dtype=torch.bool))


# ------------------------------------------------------------------ forward


@pytest.mark.parametrize("N, mask_row", [(5, [1, 0, 1]), (2, [1, 1, 1, 1, 1]), (4, [1, 1, 1, 1]), (3, [0, 1, 1, 0, 1])])
def test_forward_finds_a_minimum_cost_assignment(N, mask_row):
    m = PolylineHungarianMatcher()
    t = make_targets([mask_row, mask_row[::-1]], seed=N)
    logits, pts = make_preds(2, N, seed=N + 1)
    result = m(logits, pts, t)
    assert isinstance(result, list) and len(result) == 2
    for b, (q, g, rev) in enumerate(result):
        ids = t["inst_mask"][b].nonzero().flatten()
        assert q.dtype == g.dtype == torch.int64 and rev.dtype == torch.bool
        assert len(q) == len(g) == len(rev) == min(N, len(ids))
        assert torch.equal(q, q.sort().values) and len(set(q.tolist())) == len(q)
        assert set(g.tolist()) <= set(ids.tolist()) and len(set(g.tolist())) == len(g)
        cost, l1_fwd, l1_rev = m.cost_matrix(logits[b], pts[b], t["labels"][b, ids], t["points"][b, ids],
                                             t["valid"][b, ids])
        local = torch.tensor([ids.tolist().index(x) for x in g.tolist()], dtype=torch.long)
        assert cost[q, local].sum().item() == pytest.approx(brute_force_total(cost.double()).item(), abs=1e-5)
        assert torch.equal(rev, l1_rev[q, local] < l1_fwd[q, local])


def test_forward_reports_positions_on_the_instance_axis_and_reversal():
    m = PolylineHungarianMatcher(cost_class=0.0)
    gt = torch.tensor([[[0.0, 0.0], [1.0, 0.0], [1.0, 0.0]],
                       [[9.0, 9.0], [9.0, 9.0], [9.0, 9.0]],
                       [[0.0, 1.0], [0.0, 2.0], [0.0, 3.0]]])
    t = {"inst_mask": torch.tensor([[True, False, True]]), "labels": torch.tensor([[1, 1, 1]]),
         "points": gt[None], "valid": torch.tensor([[[1, 1, 0], [1, 1, 1], [1, 1, 1]]], dtype=torch.bool)}
    pts = torch.stack([gt[2].flip(0), gt[0]])[None]  # query 0 = instance 2 reversed, query 1 = instance 0
    (q, g, rev), = m(torch.zeros(1, 2, 3), pts, t)
    assert q.tolist() == [0, 1] and g.tolist() == [2, 0] and rev.tolist() == [True, False]


def test_forward_flags_no_reversal_on_ties():
    m = PolylineHungarianMatcher()
    t = {"inst_mask": torch.tensor([[1, 1]]), "labels": torch.tensor([[1, 2]]),
         "points": torch.rand(1, 2, 3, 2), "valid": torch.tensor([[[1, 0, 0], [1, 0, 0]]], dtype=torch.bool)}
    pts = torch.rand(1, 2, 3, 2)
    pts[0, 0, 2, 0] = float("nan")  # NaN distances: treated as _BIG, never reversed
    _, _, rev = m(torch.zeros(1, 2, 3), pts, t)[0]
    assert rev.tolist() == [False, False]


def test_integer_mask_behaves_like_the_boolean_one():
    m = PolylineHungarianMatcher()
    t = make_targets([[1, 0, 1, 1], [0, 1, 0, 0]])
    logits, pts = make_preds(2, 5)
    as_int = dict(t, inst_mask=t["inst_mask"].long())
    for a, b in zip(m(logits, pts, t), m(logits, pts, as_int)):
        assert all(torch.equal(x, y) for x, y in zip(a, b))


def test_forward_keyword_call_extra_rows_and_repeated_instances():
    m = PolylineHungarianMatcher()
    t = make_targets([[1, 1, 0], [1, 0, 1], [1, 1, 1]])
    logits, pts = make_preds(2, 8)
    two = m.forward(pred_logits=logits, pred_points=pts, targets=t)  # row 2 is ignored
    assert len(two) == 2
    k = 3
    tiled = {key: torch.cat([t[key]] * k, dim=1) for key in ("inst_mask", "labels", "points", "valid")}
    result = m(logits, pts, tiled)
    for b, (q, g, _) in enumerate(result):
        real = tiled["inst_mask"][b].nonzero().flatten().tolist()
        assert len(g) == min(8, len(real)) and set(g.tolist()) <= set(real)
    assert max(g.max().item() for _, g, _ in result) >= 3


def test_images_without_instances_and_empty_batches():
    m = PolylineHungarianMatcher()
    logits, pts = make_preds(2, 4)
    result = m(logits, pts, {"inst_mask": torch.zeros(2, 3, dtype=torch.bool)})
    assert len(result) == 2
    for q, g, rev in result:
        assert q.shape == g.shape == rev.shape == (0,)
        assert q.dtype == g.dtype == torch.int64 and rev.dtype == torch.bool
    assert len(m(logits, pts, {"inst_mask": torch.zeros(2, 0, dtype=torch.bool)})) == 2
    assert m(logits[:0], pts[:0], {}) == []


@pytest.mark.parametrize("targets", [None, type("Targets", (dict,), {})(), []])
def test_targets_must_be_exactly_a_dict(targets):
    logits, pts = make_preds(0, 4)
    with pytest.raises(TypeError, match="targets must be a dict"):
        PolylineHungarianMatcher()(logits, pts, targets)


def test_missing_keys_and_rows():
    m = PolylineHungarianMatcher()
    logits, pts = make_preds(2, 4)
    t = make_targets([[0, 0], [1, 0]])
    with pytest.raises(KeyError, match="inst_mask"):
        m(logits, pts, {"labels": t["labels"]})
    for key in ("labels", "points", "valid"):
        with pytest.raises(KeyError, match=key):
            m(logits, pts, {k: v for k, v in t.items() if k != key})
    short = dict(t, labels=t["labels"][:1])
    with pytest.raises(IndexError, match="index 1 is out of bounds for dimension 0 with size 1"):
        m(logits, pts, short)


@pytest.mark.parametrize("key, cut", [("labels", 1), ("points", 1), ("valid", 0)])
def test_instance_axis_shorter_than_the_mask_is_refused(key, cut):
    t = make_targets([[1, 0, 1]])
    t[key] = t[key][:, :2] if cut else t[key][:, :0]
    logits, pts = make_preds(1, 4)
    with pytest.raises(ValueError, match=f"{key} has no entry for instance 2 of image 0"):
        PolylineHungarianMatcher()(logits, pts, t)


def test_mask_and_points_of_wrong_shape_are_refused():
    t = make_targets([[1, 1]])
    logits, pts = make_preds(1, 3)
    with pytest.raises(ValueError, match=r"inst_mask must be \(B, Gmax\), got \(1, 2, 1\)"):
        PolylineHungarianMatcher()(logits, pts, dict(t, inst_mask=t["inst_mask"][..., None]))
    with pytest.raises(ValueError, match=r"valid must be \(M, P\) = \(2, 4\), got \(2, 3\)"):
        PolylineHungarianMatcher()(logits, pts, dict(t, valid=t["valid"][..., :3]))
    with pytest.raises(ValueError, match="category ids in 1..K"):
        PolylineHungarianMatcher()(logits, pts, dict(t, labels=torch.tensor([[1, 7]])))


class RecordingMatcher(PolylineHungarianMatcher):
    """Logs the images it prices; the costs are the base class's."""

    def __init__(self):
        super().__init__()
        self.priced = []

    def cost_matrix(self, pred_logits, pred_points, labels, points, valid):
        self.priced.append(len(labels))
        return super().cost_matrix(pred_logits, pred_points, labels, points, valid)


def test_a_batch_is_priced_in_order_and_assigned_image_by_image():
    mask = [[1, 1, 0, 1], [0, 0, 0, 0], [1, 0, 0, 0], [1, 1, 1, 1], [0, 1, 1, 0]]
    t = make_targets(mask, seed=3)
    logits, pts = make_preds(5, 6, seed=4)
    m = RecordingMatcher()
    result = m(logits, pts, t)
    assert m.priced == [3, 1, 4, 2]
    alone = [PolylineHungarianMatcher()(logits[b:b + 1], pts[b:b + 1], {k: v[b:b + 1] for k, v in t.items()})[0]
             for b in range(5)]
    assert all(torch.equal(x, y) for a, b in zip(result, alone) for x, y in zip(a, b))


def test_a_failing_image_ends_the_call_and_the_matcher_stays_usable():
    t = make_targets([[1, 1], [1, 1], [1, 0], [1, 1]], seed=5)
    logits, pts = make_preds(4, 5, seed=6)
    bad = dict(t, labels=t["labels"].clone())
    bad["labels"][2, 0] = 9
    m = RecordingMatcher()
    with pytest.raises(ValueError, match="gt_labels must be category ids in 1..K"):
        m(logits, pts, bad)
    assert m.priced == [2, 2, 1]
    assert len(m(logits, pts, t)) == 4


class ReusedBuffers(PolylineHungarianMatcher):
    """Returns its L1 matrices in two buffers that the next image overwrites."""

    def cost_matrix(self, pred_logits, pred_points, labels, points, valid):
        cost, l1_fwd, l1_rev = super().cost_matrix(pred_logits, pred_points, labels, points, valid)
        if not hasattr(self, "l1_buffers"):
            self.l1_buffers = torch.empty(0), torch.empty(0)
        self.l1_buffers[0].resize_as_(l1_fwd).copy_(l1_fwd)
        self.l1_buffers[1].resize_as_(l1_rev).copy_(l1_rev)
        return cost, self.l1_buffers[0], self.l1_buffers[1]


class IncomparableFirstImage(RecordingMatcher):
    """Image 0 gets complex L1 matrices, which cannot be ordered; image 1 fails."""

    def cost_matrix(self, pred_logits, pred_points, labels, points, valid):
        if len(self.priced) == 1:
            raise ValueError("image 1 is not reached")
        cost, l1_fwd, l1_rev = super().cost_matrix(pred_logits, pred_points, labels, points, valid)
        return cost, l1_fwd.to(torch.complex64), l1_rev.to(torch.complex64)


def test_a_derived_cost_matrix_is_read_before_the_next_image_is_priced():
    t = make_targets([[1, 1, 1], [1, 1, 1], [1, 1, 0]], P=4, seed=9)
    t["points"][:, :, 1:] = t["points"][:, :, :1] + torch.rand(3, 3, 3, 2)  # some lines fit better reversed
    t["valid"][:] = True
    logits, pts = make_preds(3, 4, seed=10)
    want = PolylineHungarianMatcher()(logits, pts, t)
    got = ReusedBuffers()(logits, pts, t)
    assert any(r[2].any() for r in want) and not all(r[2].all() for r in want)
    assert all(torch.equal(x, y) for a, b in zip(got, want) for x, y in zip(a, b))
    m = IncomparableFirstImage()
    with pytest.raises(RuntimeError, match="not implemented for 'ComplexFloat'"):
        m(logits, pts, t)
    assert m.priced == [3]


class FixedCost(PolylineHungarianMatcher):
    """Prices image 0 with a given matrix, to reach the assignment directly."""

    def __init__(self, cost):
        super().__init__()
        self.fixed = cost

    def cost_matrix(self, pred_logits, pred_points, labels, points, valid):
        zeros = torch.zeros_like(self.fixed)
        return self.fixed, zeros, zeros


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("special, expected_cols", [
    (float("nan"), [1, 0]), (float("inf"), [1, 0]), (float("-inf"), [0, 1]),
])
def test_non_finite_costs_are_replaced_before_the_assignment(special, expected_cols, dtype):
    # With entry (0, 0) at +1e6 the cheap pairing is the anti-diagonal; at -1e6 it is the diagonal.
    # A half-precision matrix from a derived matcher must not turn +-1e6 back into infinities.
    cost = torch.tensor([[special, 1.0], [1.0, 1e4]], dtype=dtype)
    t = make_targets([[1, 1]])
    logits, pts = make_preds(1, 2)
    (q, g, _), = FixedCost(cost)(logits, pts, t)
    assert q.tolist() == [0, 1] and g.tolist() == expected_cols
    assert not torch.isfinite(cost[0, 0])  # the replacement works on a copy


def test_a_derived_cost_matrix_of_the_wrong_shape_is_refused():
    t = make_targets([[1, 1, 1]])
    logits, pts = make_preds(1, 2)
    with pytest.raises(ValueError, match=r"cost_matrix must return three \(N, M\) = \(2, 3\) matrices"):
        FixedCost(torch.zeros(2, 2))(logits, pts, t)


def test_forward_records_no_gradient_and_restores_the_mode():
    m = PolylineHungarianMatcher()
    t = make_targets([[1, 1, 1]])
    logits, pts = make_preds(1, 4)
    logits.requires_grad_(True)
    for x in m(logits, pts, t)[0]:
        assert not x.requires_grad
    assert torch.is_grad_enabled()
    with pytest.raises(ValueError):
        m(logits, pts, dict(t, labels=torch.tensor([[0, 1, 1]])))
    assert torch.is_grad_enabled()


def test_forward_under_autocast_matches_plain_precision():
    m = PolylineHungarianMatcher()
    t = make_targets([[1, 1, 0, 1]])
    logits, pts = make_preds(1, 6)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        mixed = m(logits, pts, t)
    plain = m(logits, pts, t)
    assert all(torch.equal(a, b) for a, b in zip(mixed[0], plain[0]))


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs an accelerator")
def test_host_targets_with_accelerator_predictions():
    t = make_targets([[1, 1, 0]])
    logits, pts = make_preds(1, 4)
    for x in PolylineHungarianMatcher()(logits.cuda(), pts.cuda(), t)[0]:
        assert x.device.type == "cuda"


# ------------------------------------------------------------- worker threads


def pool_batch(B=4, N=200, M=30, P=20):
    """B images of N queries and M instances; by default enough tiles and assignments to occupy the workers."""
    t = make_targets([[1] * M] * B, P=P, seed=11)
    logits, pts = make_preds(B, N, P=P, seed=12)
    return logits, pts, t


# So many slots per query that each tile is large enough for torch to split its sums over threads.
WIDE = dict(B=2, N=100, M=700, P=50)


def as_lists(matches):
    return [[x.tolist() for x in triple] for triple in matches]


# The subprocess runs as an unprivileged user whose task count is held to what
# it has plus SPARE, so the workers that the matcher asks for partly (or, with
# 0, wholly) fail to start. torch's own threads start before the limit.
MATCH_UNDER_A_THREAD_LIMIT = UNDER_A_TASK_LIMIT + """
import json, faulthandler
faulthandler.enable()
import torch
from ostrel_trazel.losses.matcher import PolylineHungarianMatcher
from tests.test_matcher import WIDE, as_lists, pool_batch
batches = [pool_batch(), pool_batch(**WIDE)]
torch.rand(1 << 22).sum()
become_unprivileged()
hold_tasks_to(SPARE)
m = PolylineHungarianMatcher()
print(json.dumps([as_lists(m(*b)) for b in batches for _ in range(2)]))
"""


@pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0, reason="needs root to run as another user")
@pytest.mark.parametrize("spare", [0, 1, 2, 6])
def test_forward_when_the_system_refuses_threads(spare):
    r = run_python(f"SPARE = {spare}\n" + MATCH_UNDER_A_THREAD_LIMIT, timeout=300)
    assert r.returncode == 0, r.stderr
    m = PolylineHungarianMatcher()
    want, wide = as_lists(m(*pool_batch())), as_lists(m(*pool_batch(**WIDE)))
    assert json.loads(r.stdout) == [want, want, wide, wide]


# A DataLoader worker: forked after the parent's workers have run, with one torch thread.
MATCH_IN_A_FORKED_CHILD = """
import json, os, torch
from ostrel_trazel.losses.matcher import PolylineHungarianMatcher
from tests.test_matcher import as_lists, pool_batch
m = PolylineHungarianMatcher()
want = as_lists(m(*pool_batch()))
pid = os.fork()
if pid == 0:
    torch.set_num_threads(1)
    os._exit(0 if [as_lists(m(*pool_batch())) for _ in range(2)] == [want, want] else 3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), as_lists(m(*pool_batch())) == want)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forward_in_a_forked_child():
    r = run_python(MATCH_IN_A_FORKED_CHILD, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "True"]


def test_forwards_from_several_python_threads_at_once():
    m = PolylineHungarianMatcher()
    batches = [pool_batch()] + [(*make_preds(3, 150, P=20, seed=s), make_targets([[1] * 25] * 3, P=20, seed=s))
                                for s in (1, 2, 3)]
    want = [as_lists(m(*b)) for b in batches]
    got = [None] * len(batches)

    def run(i):
        got[i] = [as_lists(m(*batches[i])) for _ in range(3)]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(batches))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [[w] * 3 for w in want]


class InterruptedAt(PolylineHungarianMatcher):
    """Stands for Ctrl-C arriving while image `at` is priced."""

    def __init__(self, at):
        super().__init__()
        self.at, self.priced = at, 0

    def cost_matrix(self, *args):
        self.priced += 1
        if self.priced == self.at + 1:
            raise KeyboardInterrupt
        return super().cost_matrix(*args)


def test_an_interrupt_ends_the_call_and_the_matcher_stays_usable():
    batch = pool_batch()
    m = InterruptedAt(3)
    with pytest.raises(KeyboardInterrupt):
        m(*batch)
    assert m.priced == 4
    assert as_lists(m(*batch)) == as_lists(PolylineHungarianMatcher()(*batch))
