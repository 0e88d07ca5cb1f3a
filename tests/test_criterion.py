"""The training criterion: configuration, weights, matched, denoising and
heatmap terms, the non-finite guard and the weighted total."""
import copy
from types import SimpleNamespace

import pytest
import torch

from ostrel_trazel import config
from ostrel_trazel.losses import criterion as crit_mod
from ostrel_trazel.losses.criterion import LAYER_TERMS, TrazelCriterion, resolve_loss_cfg
from ostrel_trazel.losses.focal import sigmoid_focal_loss
from ostrel_trazel.losses.point_losses import edge_direction_loss, masked_point_l1, pad_slot_loss

K, P = 3, 4
BASE = ["loss_cls", "loss_points", "loss_dir", "loss_pad"]
DN = ["loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"]
LS = SimpleNamespace(num_classes=K, p_max=P)


class DictSub(dict):
    pass


def make_crit(cfg=None, layers=3):
    return TrazelCriterion(LS, cfg, layers)


def layer(B=2, N=6, seed=0, grad=True, k=K, p=P):
    g = torch.Generator().manual_seed(seed)
    return {"pred_logits": torch.randn(B, N, k, generator=g).requires_grad_(grad),
            "pred_points": torch.rand(B, N, p, 2, generator=g).requires_grad_(grad)}


def targets(counts=(2, 1), gmax=3, seed=1):
    """Real instances first in every row; vertex counts 3, 2, 4, ... by the slot rule."""
    g = torch.Generator().manual_seed(seed)
    B = len(counts)
    pts = torch.rand(B, gmax, P, 2, generator=g)
    valid = torch.zeros(B, gmax, P, dtype=torch.bool)
    inst = torch.zeros(B, gmax, dtype=torch.bool)
    labels = torch.zeros(B, gmax, dtype=torch.long)
    for b, n_inst in enumerate(counts):
        for i in range(gmax):
            n = [3, 2, 4][i % 3]
            valid[b, i, :n] = True
            pts[b, i, n:] = pts[b, i, n - 1]
            if i < n_inst:
                inst[b, i] = True
                labels[b, i] = 1 + (b + i) % K
    return {"labels": labels, "points": pts, "valid": valid, "inst_mask": inst}


class FixedMatcher(torch.nn.Module):
    """Returns given (query_idx, gt_idx, reversed) triples and records its targets."""

    def __init__(self, triples):
        super().__init__()
        self.triples = triples
        self.seen = []

    def forward(self, logits, points, tg):
        self.seen.append(tg)
        return [(torch.tensor(q, dtype=torch.long), torch.tensor(g, dtype=torch.long),
                 torch.tensor(r, dtype=torch.bool)) for q, g, r in self.triples]


# ------------------------------------------------------------ configuration

def test_defaults_hold_every_key_the_criterion_reads():
    loss = config.DEFAULTS["loss"]
    for key in ["cls", "points", "direction", "pad", "heatmap_bce", "heatmap_dice",
                "focal_alpha", "focal_gamma", "aux_weight", "dn_weight", "one_to_many_k"]:
        assert isinstance(loss[key], (int, float)), key
    assert isinstance(loss["matcher"]["cls"], float) and isinstance(loss["matcher"]["points"], float)


def test_resolve_copies_defaults_afresh():
    defaults = copy.deepcopy(config.DEFAULTS["loss"])
    a, b = resolve_loss_cfg(None), resolve_loss_cfg({})
    assert a == b == defaults
    a["matcher"]["cls"] = -1.0
    a["cls"] = 99.0
    assert config.DEFAULTS["loss"] == defaults and resolve_loss_cfg(None) == defaults
    c1, c2 = make_crit(), make_crit()
    c1.cfg["matcher"]["points"] = 0.0
    assert c2.cfg == defaults and config.DEFAULTS["loss"] == defaults


def test_resolve_reads_the_current_defaults(monkeypatch):
    monkeypatch.setitem(config.DEFAULTS["loss"], "cls", 7.5)
    assert resolve_loss_cfg(None)["cls"] == 7.5
    assert make_crit().base_weights["loss_cls"] == 7.5


def test_resolve_overlays_in_order():
    marker = [1, 2]
    cfg = resolve_loss_cfg({"new_key": marker, "cls": "3.5", "matcher": {"cls": 9.0, "extra": 1}})
    keys = list(cfg)
    assert keys[:len(config.DEFAULTS["loss"])] == list(config.DEFAULTS["loss"])
    assert keys[-1] == "new_key" and cfg["new_key"] is marker
    assert cfg["cls"] == "3.5"
    assert cfg["matcher"] == {**config.DEFAULTS["loss"]["matcher"], "cls": 9.0, "extra": 1}
    assert resolve_loss_cfg({"matcher": None})["matcher"] == config.DEFAULTS["loss"]["matcher"]
    assert resolve_loss_cfg({"matcher": [("points", 1.0)]})["matcher"]["points"] == 1.0


@pytest.mark.parametrize("bad", [DictSub(), [], "cls"])
def test_resolve_refuses_non_dicts(bad):
    with pytest.raises(TypeError):
        resolve_loss_cfg(bad)
    with pytest.raises(TypeError):
        TrazelCriterion(LS, bad, 3)


@pytest.mark.parametrize("matcher_override, error", [(5, TypeError), (["ab", "c"], ValueError)])
def test_resolve_refuses_unconvertible_matcher_overrides(matcher_override, error):
    with pytest.raises(error):
        resolve_loss_cfg({"matcher": matcher_override})


def test_resolve_needs_a_loss_section(monkeypatch):
    monkeypatch.delitem(config.DEFAULTS, "loss")
    with pytest.raises(KeyError, match="loss"):
        resolve_loss_cfg(None)


def test_construction_attributes():
    c = make_crit({"cls": "1.5", "focal_alpha": 1, "one_to_many_k": "3", "matcher": {"cls": 4}, "aux_weight": 0.5},
                  layers=6.9)
    d = config.DEFAULTS["loss"]
    assert [n for n in vars(c) if n in ("cfg", "num_classes", "p_max", "focal_alpha", "focal_gamma", "aux_weight",
                                        "dn_weight", "one_to_many_k", "num_aux", "base_weights", "weights")] == [
        "cfg", "num_classes", "p_max", "focal_alpha", "focal_gamma", "aux_weight", "dn_weight", "one_to_many_k",
        "num_aux", "base_weights", "weights"]
    assert (c.num_classes, c.p_max, c.num_aux, c.one_to_many_k) == (K, P, 5, 3)
    assert c.focal_alpha == 1.0 and type(c.focal_alpha) is float
    assert c.base_weights == {"loss_cls": 1.5, "loss_points": d["points"], "loss_dir": d["direction"],
                              "loss_pad": d["pad"]}
    assert [n for n, _ in c.named_children()] == ["matcher"] and list(c.parameters()) == [] and list(c.buffers()) == []
    m = c.matcher
    assert (m.cost_class, m.cost_point, m.focal_alpha, m.focal_gamma) == (4.0, d["matcher"]["points"], 1.0,
                                                                         d["focal_gamma"])
    assert len(c.weights) == 30


@pytest.mark.parametrize("value, expected", [(None, 0), (-3, 0), (2.7, 2), ("4", 4), (1, 1)])
def test_one_to_many_k_conversion(value, expected):
    cfg = resolve_loss_cfg(None)
    if value is None:
        del cfg["one_to_many_k"]
    else:
        cfg["one_to_many_k"] = value
    assert make_crit(cfg).one_to_many_k == expected


@pytest.mark.parametrize("bad, error", [({"one_to_many_k": None}, TypeError), ({"one_to_many_k": "2.5"}, ValueError),
                                        ({"dn_weight": "heavy"}, ValueError), ({"cls": None}, TypeError)])
def test_unconvertible_values(bad, error):
    with pytest.raises(error):
        make_crit(bad)


@pytest.mark.parametrize("missing", ["focal_alpha", "aux_weight", "dn_weight", "pad", "heatmap_dice"])
def test_missing_configuration_key(monkeypatch, missing):
    monkeypatch.delitem(config.DEFAULTS["loss"], missing)
    with pytest.raises(KeyError, match=missing):
        make_crit()


def test_missing_matcher_cost(monkeypatch):
    monkeypatch.setitem(config.DEFAULTS["loss"], "matcher", {"cls": 1.0})
    with pytest.raises(KeyError, match="points"):
        make_crit()


@pytest.mark.parametrize("layers", ["3", None, [3]])
def test_decoder_layer_count_must_be_a_number(layers):
    with pytest.raises(TypeError):
        TrazelCriterion(LS, None, layers)


def test_label_space_members_are_required():
    with pytest.raises(AttributeError):
        TrazelCriterion(SimpleNamespace(num_classes=3), None, 3)


# ------------------------------------------------------------------ weights

@pytest.mark.parametrize("layers, size", [(1, 10), (0, 10), (-4, 10), (3, 18)])
def test_weights_table_layout(layers, size):
    cfg = {"cls": 2.0, "points": 3.0, "direction": -1.0, "pad": 0.0, "aux_weight": 0.5, "dn_weight": 4.0,
           "heatmap_bce": 0.25, "heatmap_dice": 0.75}
    c = make_crit(cfg, layers)
    expected = {"loss_cls": 2.0, "loss_points": 3.0, "loss_dir": -1.0, "loss_pad": 0.0,
                "loss_hm_bce": 0.25, "loss_hm_dice": 0.75}
    for i in range(max(layers - 1, 0)):
        expected.update({f"{k}_l{i}": cfg[LAYER_TERMS[k]] * 0.5 for k in BASE})
    expected.update({dk: cfg[LAYER_TERMS[k]] * 4.0 for k, dk in zip(BASE, DN)})
    assert list(c.weights.items()) == list(expected.items()) and len(c.weights) == size
    c.weights["loss_cls"] = 123.0
    assert c.base_weights["loss_cls"] == 2.0


def test_weight_for_derives_and_stores_once():
    c = make_crit({"aux_weight": 0.5}, layers=3)
    n = len(c.weights)
    assert c.weight_for("loss_pad_l1") == c.weights["loss_pad_l1"] and len(c.weights) == n
    w = c.weight_for("loss_cls_l5")
    assert w == c.base_weights["loss_cls"] * 0.5
    assert list(c.weights)[-1] == "loss_cls_l5" and len(c.weights) == n + 1
    c.aux_weight = 10.0
    assert c.weight_for("loss_cls_l5") == w and len(c.weights) == n + 1
    assert c.weight_for("loss_dir_lx") == c.base_weights["loss_dir"] * 10.0
    assert c.weight_for("loss_points_l") == c.base_weights["loss_points"] * 10.0
    assert c.weight_for("loss_pad_l\ud800") == c.base_weights["loss_pad"] * 10.0   # any text, UTF-8 or not


@pytest.mark.parametrize("key", ["loss_total", "loss_hm_bce_l0", "loss_dn_cls_l1", "loss_cls_l0_l1", "loss_cl", "",
                                 "loss_cls_x", "loss_\udc80_l0"])
def test_weight_for_refuses_unknown_keys(key):
    c = make_crit()
    with pytest.raises(KeyError) as err:
        c.weight_for(key)
    assert err.value.args == ("no weight for loss key " + repr(key),)


@pytest.mark.parametrize("key", [b"loss_cls", None, 3])
def test_weight_for_needs_text(key):
    with pytest.raises(TypeError):
        make_crit().weight_for(key)


# ------------------------------------------------------------- forward pass

def full_outputs(n_aux=2, heatmap=True, dn_aux=1):
    out = layer(seed=10)
    out["aux_outputs"] = [layer(seed=11 + i) for i in range(n_aux)]
    if heatmap:
        out["heatmap_logits"] = torch.randn(2, K, 8, 8, requires_grad=True)
    dn = layer(N=4, seed=20)
    dn["aux_outputs"] = [layer(N=4, seed=21 + i) for i in range(dn_aux)]
    dn["dn_meta"] = {"gt_index": torch.tensor([[0, 1, 0, -1], [0, 0, -1, -1]]),
                     "is_negative": torch.tensor([[False, False, True, False], [False, True, False, False]]),
                     "num_groups": 1}
    out["dn_outputs"] = dn
    return out


def test_minimal_outputs_give_five_keys():
    c = make_crit()
    tg = targets()
    for extra in [{}, {"aux_outputs": None, "dn_outputs": None}, {"aux_outputs": [], "heatmap_logits": None}]:
        r = c({**layer(), **extra}, tg)
        assert list(r) == BASE + ["loss_total"]


def test_full_key_order_and_gradients():
    c = make_crit({"one_to_many_k": 2}, layers=3)
    out = full_outputs()
    tg = {**targets(), "heatmap": torch.rand(2, K, 8, 8)}
    r = c(out, tg)
    assert list(r) == (BASE + [f"{k}_l0" for k in BASE] + [f"{k}_l1" for k in BASE]
                       + ["loss_hm_bce", "loss_hm_dice"] + DN + ["loss_total"])
    for v in r.values():
        assert v.dim() == 0 and v.dtype == torch.float32 and v.requires_grad
    r["loss_total"].backward()
    dn = out["dn_outputs"]
    for t in [out["pred_logits"], out["pred_points"], out["aux_outputs"][1]["pred_points"], out["heatmap_logits"],
              dn["pred_logits"], dn["aux_outputs"][0]["pred_points"]]:
        assert t.grad is not None and t.grad.abs().sum() > 0


def test_total_is_the_weighted_sum():
    c = make_crit({"pad": 0.0, "dn_weight": 0.5}, layers=2)
    out = full_outputs(n_aux=3)            # one more earlier layer than configured
    tg = {**targets(), "heatmap": torch.rand(2, K, 8, 8)}
    r = c(out, tg)
    assert "loss_cls_l2" in c.weights
    expected = sum(c.weights[k] * v for k, v in r.items() if k != "loss_total")
    assert torch.allclose(r["loss_total"], expected)


@pytest.mark.parametrize("hm_logits, hm_target", [(True, None), (True, "absent"), (None, True), ("absent", True)])
def test_heatmap_terms_need_both_sides(hm_logits, hm_target):
    out, tg = layer(), targets()
    if hm_logits is True:
        out["heatmap_logits"] = torch.randn(2, K, 8, 8)
    elif hm_logits is None:
        out["heatmap_logits"] = None
    if hm_target is True:
        tg["heatmap"] = torch.rand(2, K, 8, 8)
    elif hm_target is None:
        tg["heatmap"] = None
    assert "loss_hm_bce" not in make_crit()(out, tg)


def test_heatmap_shape_mismatch_propagates():
    out = {**layer(), "heatmap_logits": torch.randn(2, K, 8, 8)}
    with pytest.raises(ValueError, match=r"heatmap_loss: shapes differ \(2, 3, 8, 8\) vs \(2, 3, 4, 4\)"):
        make_crit()(out, {**targets(), "heatmap": torch.rand(2, K, 4, 4)})


@pytest.mark.parametrize("dn_aux", [0, 2])
def test_denoising_terms_are_sums_over_layers(dn_aux):
    c = make_crit()
    out, tg = full_outputs(dn_aux=dn_aux), targets()
    r = c(out, tg)
    dn = out["dn_outputs"]
    meta = dn["dn_meta"]
    per_layer = [c._dn_losses(l["pred_logits"], l["pred_points"], tg, meta["gt_index"], meta["is_negative"])
                 for l in [dn] + dn["aux_outputs"]]
    for key in DN:
        assert torch.allclose(r[key], sum(d[key] for d in per_layer))
    if dn_aux == 0:
        assert all(r[k] is not None for k in DN)


def _bad(which, shape_k=K, shape_p=P):
    def mutate(out):
        bad = layer(k=shape_k, p=shape_p)
        if which == "aux1":
            out["aux_outputs"][1] = bad
        elif which == "dn0":
            out["dn_outputs"].update(layer(N=4, k=shape_k, p=shape_p))
        elif which == "dn1":
            out["dn_outputs"]["aux_outputs"][0] = layer(N=4, k=shape_k, p=shape_p)
    return mutate


@pytest.mark.parametrize("mutate, match", [
    (_bad("aux1", shape_k=2), r"^aux_outputs\[1\]: pred_logits must be \(B, N, 3\), got \(2, 6, 2\)$"),
    (_bad("dn0", shape_p=P + 1), r"^dn_outputs\[0\]: pred_points must be \(B, N, 4, 2\), got \(2, 4, 5, 2\)$"),
    (_bad("dn1", shape_k=4), r"^dn_outputs\[1\]: pred_logits must be \(B, N, 3\), got \(2, 4, 4\)$"),
    (lambda out: out.update(pred_points=torch.rand(2, 5, P, 2)),
     r"^pred: pred_logits \(2, 6, 3\) and pred_points \(2, 5, 4, 2\) disagree$"),
    (lambda out: out.update(pred_points=torch.rand(2, 6, P, 3)),
     r"^pred: pred_points must be \(B, N, 4, 2\), got \(2, 6, 4, 3\)$"),
    (lambda out: out.update(pred_logits=torch.rand(6, 3)), r"^pred: pred_logits must be \(B, N, 3\), got \(6, 3\)$"),
    (lambda out: out.update(pred_points=torch.rand(2)), r"^pred: pred_points must be \(B, N, 4, 2\), got \(2,\)$"),
])
def test_layer_shape_errors_name_the_layer(mutate, match):
    out = full_outputs()
    mutate(out)
    with pytest.raises(ValueError, match=match):
        make_crit()(out, targets())


def test_check_layer_needs_text_name():
    with pytest.raises(TypeError):
        make_crit()._check_layer(torch.zeros(1, 2, K), torch.zeros(1, 2, P, 2), 0)


@pytest.mark.parametrize("mutate, key", [
    (lambda out: out.pop("pred_points"), "pred_points"),
    (lambda out: out["aux_outputs"][0].pop("pred_logits"), "pred_logits"),
    (lambda out: out["dn_outputs"].pop("dn_meta"), "dn_meta"),
    (lambda out: out["dn_outputs"]["dn_meta"].pop("is_negative"), "is_negative"),
])
def test_missing_output_keys(mutate, key):
    out = full_outputs()
    mutate(out)
    with pytest.raises(KeyError, match=key):
        make_crit()(out, targets())


def test_forward_needs_exact_dicts():
    c = make_crit()
    with pytest.raises(TypeError):
        c(DictSub(layer()), targets())
    with pytest.raises(TypeError):
        c(layer(), DictSub(targets()))
    with pytest.raises(TypeError):
        c(None, None)


def test_non_finite_guard_lists_failing_keys_in_order():
    c = make_crit(layers=3)
    real_matched, real_dn = c._matched_losses, c._dn_losses
    calls = []

    def matched(logits, points, tg, k=1):
        r = real_matched(logits, points, tg, k=k)
        calls.append(1)
        if len(calls) == 2:                       # the first earlier layer
            r["loss_dir"] = r["loss_dir"] * float("nan")
        return r

    def dn(*args):
        r = real_dn(*args)
        r["loss_dn_points"] = r["loss_dn_points"] + float("inf")
        return r

    c._matched_losses, c._dn_losses = matched, dn
    with pytest.raises(ValueError, match=r"^non-finite loss component\(s\): loss_dir_l0, loss_dn_points$"):
        c(full_outputs(), targets())


def test_non_finite_predictions_are_refused():
    out = layer()
    with torch.no_grad():
        out["pred_logits"][0, 0, 0] = float("nan")
    with pytest.raises(ValueError, match=r"non-finite loss component\(s\): loss_cls"):
        make_crit()(out, targets())


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_low_precision_inputs_run_in_float32(dtype):
    out = full_outputs()

    def cast(d):
        return {k: (v.detach().to(dtype).requires_grad_() if isinstance(v, torch.Tensor) and v.is_floating_point()
                    else v) for k, v in d.items()}
    low = cast(out)
    low["aux_outputs"] = [cast(a) for a in out["aux_outputs"]]
    low["dn_outputs"] = cast(out["dn_outputs"])
    low["dn_outputs"]["aux_outputs"] = [cast(a) for a in out["dn_outputs"]["aux_outputs"]]
    tg = {**targets(), "heatmap": torch.rand(2, K, 8, 8).to(dtype)}
    r = make_crit({"one_to_many_k": 2})(low, tg)
    assert all(v.dtype == torch.float32 for v in r.values())
    r["loss_total"].backward()
    assert low["pred_points"].grad.dtype == dtype


# ----------------------------------------------------------- matched layers

def test_matched_losses_follow_the_matcher():
    c = make_crit()
    tg = targets(counts=(2, 1))
    out = layer()
    logits, points = out["pred_logits"], out["pred_points"]
    # image 0: query 4 -> instance 1 reversed, query 1 -> instance 0; image 1: query 0 -> instance 0
    c.matcher = FixedMatcher([([1, 4], [0, 1], [False, True]), ([0], [0], [False])])
    r = c._matched_losses(logits, points, tg)
    assert list(r) == BASE

    cls_t = torch.zeros_like(logits)
    cls_t[0, 1, tg["labels"][0, 0] - 1] = 1
    cls_t[0, 4, tg["labels"][0, 1] - 1] = 1
    cls_t[1, 0, tg["labels"][1, 0] - 1] = 1
    assert torch.allclose(r["loss_cls"], sigmoid_focal_loss(logits, cls_t, c.focal_alpha, c.focal_gamma, "sum") / 3)

    g1 = tg["points"][0, 1]                   # two valid vertices: reversed prefix, pads repeat vertex 0
    rev = torch.stack([g1[1], g1[0], g1[0], g1[0]])
    pred = torch.stack([points[0, 1], points[0, 4], points[1, 0]])
    gt = torch.stack([tg["points"][0, 0], rev, tg["points"][1, 0]])
    valid = torch.stack([tg["valid"][0, 0], tg["valid"][0, 1], tg["valid"][1, 0]])
    n_seg = 2 + 1 + 2
    assert torch.allclose(r["loss_points"], masked_point_l1(pred, gt, valid) / valid.sum())
    assert torch.allclose(r["loss_dir"], edge_direction_loss(pred, gt, valid) / n_seg)
    assert torch.allclose(r["loss_pad"], pad_slot_loss(pred, gt, valid) / (~valid).sum())


def test_batch_without_instances_gives_one_connected_zero():
    c = make_crit()
    out = layer()
    tg = targets(counts=(0, 0))
    r = c._matched_losses(out["pred_logits"], out["pred_points"], tg)
    assert r["loss_points"] is r["loss_dir"] is r["loss_pad"]
    assert r["loss_points"].item() == 0.0
    assert torch.allclose(r["loss_cls"], sigmoid_focal_loss(out["pred_logits"], torch.zeros(2, 6, K), c.focal_alpha,
                                                            c.focal_gamma, "sum"))
    (grad,) = torch.autograd.grad(r["loss_points"], out["pred_points"])
    assert (grad == 0).all()


def test_matched_losses_with_the_real_matcher_prefer_the_closer_order():
    c = make_crit()
    tg = targets(counts=(1,), gmax=1)
    out = layer(B=1, N=3)
    with torch.no_grad():
        out["pred_points"][0, 1] = tg["points"][0, 0, [2, 1, 0, 0]]   # the line travelled backwards
        out["pred_logits"][0, 1, tg["labels"][0, 0] - 1] = 8.0
    r = c._matched_losses(out["pred_logits"], out["pred_points"], tg)
    assert r["loss_points"].item() == pytest.approx(0.0, abs=1e-6)
    assert r["loss_dir"].item() == pytest.approx(0.0, abs=1e-5)


@pytest.mark.parametrize("k, n, counts, tiled_k", [
    (3, 10, (4, 2), 2), (4, 9, (4, 1), 1), (2.7, 12, (2, 1), 2), (1, 10, (2, 1), 1), (0, 10, (2, 1), 1),
    (-2, 10, (2, 1), 1),
])
def test_one_to_many_factor(k, n, counts, tiled_k):
    c = make_crit()
    tg = targets(counts=counts, gmax=5)
    spy = FixedMatcher([([], [], [])] * 2)
    c.matcher = spy
    out = layer(N=n)
    c._matched_losses(out["pred_logits"], out["pred_points"], tg, k)
    seen = spy.seen[0]
    if tiled_k == 1:
        assert seen is tg
    else:
        assert list(seen) == ["labels", "points", "valid", "inst_mask"]
        assert seen["labels"].shape == (2, 5 * tiled_k)


def test_one_to_many_indices_are_reduced_modulo_gmax():
    c = make_crit()
    tg = targets(counts=(2, 1), gmax=3)
    out = layer(N=10)
    # On the tiled axis 4 names instance 1 and 3 names instance 0.
    c.matcher = FixedMatcher([([2, 5, 7], [1, 4, 3], [False, False, False]), ([], [], [])])
    r = c._matched_losses(out["pred_logits"], out["pred_points"], tg, k=2)
    pred = out["pred_points"][0, [2, 5, 7]]
    gt = tg["points"][0, [1, 1, 0]]
    valid = tg["valid"][0, [1, 1, 0]]
    assert torch.allclose(r["loss_points"], masked_point_l1(pred, gt, valid) / valid.sum())
    cls_t = torch.zeros(2, 10, K)
    for q, g in [(2, 1), (5, 1), (7, 0)]:
        cls_t[0, q, tg["labels"][0, g] - 1] = 1
    assert torch.allclose(r["loss_cls"], sigmoid_focal_loss(out["pred_logits"], cls_t, c.focal_alpha, c.focal_gamma,
                                                            "sum") / 3)


def test_one_to_many_real_matcher_counts_every_pair():
    c = make_crit()
    tg = targets(counts=(2, 1), gmax=3)
    out = layer(N=10)
    indices = c.matcher(out["pred_logits"], out["pred_points"], c._tile_targets(tg, 3))
    assert [len(q) for q, _, _ in indices] == [6, 3]
    r = c._matched_losses(out["pred_logits"], out["pred_points"], tg, k=3)  # 10 // 3 = 3 repetitions
    cls_t = torch.zeros(2, 10, K)
    for b, (q, g, _) in enumerate(indices):
        cls_t[b, q, tg["labels"][b, g % 3] - 1] = 1
    assert torch.allclose(r["loss_cls"], sigmoid_focal_loss(out["pred_logits"], cls_t, c.focal_alpha, c.focal_gamma,
                                                            "sum") / 9)


def test_one_to_many_without_instance_slots():
    c = make_crit()
    out = layer()
    empty = {"labels": torch.zeros(2, 0, dtype=torch.long), "points": torch.zeros(2, 0, P, 2),
             "valid": torch.zeros(2, 0, P, dtype=torch.bool), "inst_mask": torch.zeros(2, 0, dtype=torch.bool)}
    r = c._matched_losses(out["pred_logits"], out["pred_points"], empty, k=3)
    ref = c._matched_losses(out["pred_logits"], out["pred_points"], targets(counts=(0, 0)))
    assert all(torch.equal(r[k], ref[k]) for k in BASE)


def test_tile_targets_repeats_whole_blocks():
    tg = {**targets(), "heatmap": torch.zeros(1)}
    before = {k: v.clone() for k, v in tg.items()}
    tiled = TrazelCriterion._tile_targets(tg, 2)
    assert list(tiled) == ["labels", "points", "valid", "inst_mask"]
    for key in tiled:
        assert torch.equal(tiled[key], torch.cat([tg[key], tg[key]], dim=1))
    assert all(torch.equal(tg[k], before[k]) for k in tg)
    assert all(torch.equal(TrazelCriterion._tile_targets(tg, 1)[k], tg[k]) for k in tiled)


def test_matched_argument_checks():
    c = make_crit()
    out = layer()
    with pytest.raises(TypeError):
        c._matched_losses(out["pred_logits"], out["pred_points"], DictSub(targets()))
    with pytest.raises(TypeError):
        c._matched_losses(out["pred_logits"], out["pred_points"], targets(), k="2")
    with pytest.raises(TypeError):
        TrazelCriterion._tile_targets(DictSub(targets()), 2)
    with pytest.raises(KeyError, match="labels"):
        c._matched_losses(out["pred_logits"], out["pred_points"], {"inst_mask": torch.ones(2, 1)})


def test_matcher_refuses_unknown_category_ids():
    tg = targets()
    tg["labels"][0, 0] = K + 1
    with pytest.raises(ValueError, match=r"gt_labels must be category ids in 1\.\.K"):
        make_crit()(layer(), tg)


def test_point_terms_normalise_by_counts():
    c = make_crit()
    tg = targets(counts=(3,), gmax=3)
    gt, valid = tg["points"][0], tg["valid"][0]
    pred = gt + 0.1 * torch.arange(12.0).view(3, 4, 1)
    l1, direction, pad = c._point_terms(pred, gt, valid)
    assert torch.allclose(l1, masked_point_l1(pred, gt, valid) / 9)
    assert torch.allclose(direction, edge_direction_loss(pred, gt, valid) / 6)
    assert torch.allclose(pad, pad_slot_loss(pred, gt, valid) / 3)
    full = torch.ones(3, 4, dtype=torch.bool)
    assert torch.allclose(c._point_terms(pred, gt, full)[2], pad_slot_loss(pred, gt, full))


# --------------------------------------------------------------- denoising

def dn_call(c, gt_index, is_negative, tg=None, N=None, seed=3):
    gi = torch.tensor(gt_index)
    out = layer(B=gi.shape[0], N=N or gi.shape[1], seed=seed)
    tg = targets() if tg is None else tg
    return out, c._dn_losses(out["pred_logits"], out["pred_points"], tg, gi, torch.tensor(is_negative))


def test_dn_supervision_by_record():
    c = make_crit()
    tg = targets(counts=(2, 1))
    gi = [[0, 1, 0, -1, 1], [0, -1, 0, 0, -1]]
    neg = [[False, False, True, True, False], [False, False, True, False, True]]
    out, r = dn_call(c, gi, neg, tg)
    assert list(r) == DN
    logits, points = out["pred_logits"], out["pred_points"]
    pos = [(0, 0, 0), (0, 1, 1), (0, 4, 1), (1, 0, 0), (1, 3, 0)]       # (b, q, g): two queries share instances
    sup = [(0, 0), (0, 1), (0, 2), (0, 4), (1, 0), (1, 2), (1, 3)]
    cls_t = torch.zeros_like(logits)
    for b, q, g in pos:
        cls_t[b, q, tg["labels"][b, g] - 1] = 1
    rows = tuple(torch.tensor(ix) for ix in zip(*sup))
    expected = sigmoid_focal_loss(logits[rows], cls_t[rows], c.focal_alpha, c.focal_gamma, "sum") / len(pos)
    assert torch.allclose(r["loss_dn_cls"], expected)
    b, q, g = (torch.tensor(ix) for ix in zip(*pos))
    pred, gt_f, valid = points[b, q], tg["points"][b, g], tg["valid"][b, g]
    from ostrel_trazel.losses.matcher import reverse_padded_points
    gt_r = reverse_padded_points(gt_f, valid)
    use = masked_point_l1(pred, gt_r, valid, reduction="none") < masked_point_l1(pred, gt_f, valid, reduction="none")
    gt = torch.where(use.view(-1, 1, 1), gt_r, gt_f)
    terms = c._point_terms(pred, gt, valid)
    for key, t in zip(DN[1:], terms):
        assert torch.allclose(r[key], t)


def test_dn_orientation_per_query():
    c = make_crit()
    tg = targets(counts=(2,), gmax=2)
    out = layer(B=1, N=2)
    g0, g1 = tg["points"][0, 0], tg["points"][0, 1]
    with torch.no_grad():
        out["pred_points"][0, 0] = g0[[2, 1, 0, 0]]    # strictly closer to the reversed order
        out["pred_points"][0, 1] = g1.mean(0)          # one point: both orders fit equally
    gi, neg = torch.tensor([[0, 1]]), torch.tensor([[False, False]])
    r = c._dn_losses(out["pred_logits"], out["pred_points"], tg, gi, neg)
    gt = torch.stack([g0[[2, 1, 0, 0]], g1])           # the tie keeps the stored order
    terms = c._point_terms(out["pred_points"][0], gt, tg["valid"][0])
    for key, t in zip(DN[1:], terms):
        assert torch.allclose(r[key], t)


def test_dn_without_supervised_queries_reads_no_target():
    c = make_crit()
    out, r = dn_call(c, [[-1, -3]], [[True, False]], tg={})
    assert r["loss_dn_points"] is r["loss_dn_dir"] is r["loss_dn_pad"]
    assert r["loss_dn_cls"].item() == 0.0 and r["loss_dn_points"].item() == 0.0
    (gl,) = torch.autograd.grad(r["loss_dn_cls"], out["pred_logits"])
    (gp,) = torch.autograd.grad(r["loss_dn_points"], out["pred_points"])
    assert (gl == 0).all() and (gp == 0).all()


def test_dn_only_negatives():
    c = make_crit()
    out, r = dn_call(c, [[0, -1, 1]], [[True, True, True]], tg=targets(counts=(2,)))
    logits = out["pred_logits"]
    expected = sigmoid_focal_loss(logits[0, [0, 2]], torch.zeros(2, K), c.focal_alpha, c.focal_gamma, "sum")
    assert torch.allclose(r["loss_dn_cls"], expected)
    assert r["loss_dn_points"].item() == 0.0


@pytest.mark.parametrize("gi, neg", [
    ([[0, 1]], [[False, False, False]]),
    ([[0, 1, 0]], [[[False, False, False]]]),
    ([[0, 1]], [[False, False]]),
])
def test_dn_record_shape(gi, neg):
    c = make_crit()
    out = layer(B=1, N=3)
    with pytest.raises(ValueError, match=r"^dn_meta gt_index / is_negative must be \(B, N_dn\)$"):
        c._dn_losses(out["pred_logits"], out["pred_points"], targets(counts=(2,)), torch.tensor(gi),
                     torch.tensor(neg))


@pytest.mark.parametrize("gi, neg, match", [
    ([[0, 2]], [[False, True]], r"^dn_meta\.gt_index refers to a padded \(inst_mask False\) instance$"),
    ([[0, 3]], [[False, False]], r"^dn_meta\.gt_index must be below Gmax=3, got 3$"),
    ([[0, 99]], [[False, True]], r"^dn_meta\.gt_index must be below Gmax=3, got 99$"),
])
def test_dn_indices_are_checked_before_use(gi, neg, match):
    with pytest.raises(ValueError, match=match):
        dn_call(make_crit(), gi, neg, tg=targets(counts=(2,)))


@pytest.mark.parametrize("label", [0, K + 1])
def test_dn_refuses_unknown_category_ids(label):
    tg = targets(counts=(2,))
    tg["labels"][0, 1] = label
    with pytest.raises(ValueError, match=r"category ids in 1\.\.K"):
        dn_call(make_crit(), [[0, 1]], [[False, False]], tg=tg)
    dn_call(make_crit(), [[0, 1]], [[False, True]], tg=tg)   # a negative learns no class


def test_dn_takes_any_index_and_mask_dtype():
    c = make_crit()
    tg = targets(counts=(2,))
    _, a = dn_call(c, [[0, 1, -1]], [[0, 1, 0]], tg=tg)
    _, b = dn_call(c, [[0.0, 1.0, -1.0]], [[False, True, False]], tg=tg)
    assert all(torch.equal(a[k], b[k]) for k in DN)


def test_dn_needs_exact_dict():
    out = layer(B=1, N=2)
    with pytest.raises(TypeError):
        make_crit()._dn_losses(out["pred_logits"], out["pred_points"], DictSub(), torch.tensor([[-1, -1]]),
                               torch.tensor([[False, False]]))


def test_module_names():
    assert crit_mod.LAYER_TERMS == {"loss_cls": "cls", "loss_points": "points", "loss_dir": "direction",
                                    "loss_pad": "pad"}
    assert crit_mod._DN_KEY == dict(zip(BASE, DN))
    assert TrazelCriterion.__module__ == "ostrel_trazel.losses.criterion"
    assert issubclass(TrazelCriterion, torch.nn.Module)
