"""Speed of one TrazelCriterion forward and backward against the same losses
written in plain PyTorch, calling the same matcher and point-loss functions.

A realistic training output: B = 4 images, 6 decoder layers (5 earlier ones,
one-to-many matching with k = 2), N = 300 queries, K = 3 classes, P = 20
vertex slots, up to 40 ground-truth lines per image, denoising with 2 groups
of positive and negative copies (N_dn = 160) on all 6 layers, and the line
heatmap. Both must give the same loss values. Prints both times and their
ratio of the best runs (baseline / native; target >= 1).
"""
import statistics
import time
from types import SimpleNamespace

import torch

from ostrel_trazel.losses.criterion import TrazelCriterion
from ostrel_trazel.losses.heatmap import heatmap_loss
from ostrel_trazel.losses.point_losses import edge_direction_loss, masked_point_l1, pad_slot_loss, segment_mask

B, L, N, K, P, GMAX, GROUPS = 4, 6, 300, 3, 20, 40, 2
N_DN = 2 * GROUPS * GMAX
ONE_TO_MANY = 2
REPS = 15


def make_targets(g):
    n_real = torch.randint(25, GMAX + 1, (B,), generator=g)
    n_real[0] = GMAX
    inst_mask = torch.arange(GMAX)[None] < n_real[:, None]
    n_vert = torch.randint(2, P + 1, (B, GMAX), generator=g)
    valid = torch.arange(P)[None, None] < n_vert[..., None]
    points = torch.rand(B, GMAX, 1, 2, generator=g) + torch.randn(B, GMAX, P, 2, generator=g).cumsum(2) * 0.02
    last = points.gather(2, (n_vert - 1)[..., None, None].expand(B, GMAX, 1, 2))
    points = torch.where(valid[..., None], points, last)
    labels = torch.where(inst_mask, torch.randint(1, K + 1, (B, GMAX), generator=g), torch.zeros((), dtype=torch.long))
    heatmap = torch.rand(B, K, 64, 64, generator=g).lt(0.05).float()
    return {"labels": labels, "points": points, "valid": valid, "inst_mask": inst_mask, "heatmap": heatmap}


def make_layer(g, n):
    return {"pred_logits": torch.randn(B, n, K, generator=g).requires_grad_(),
            "pred_points": (torch.rand(B, n, 1, 2, generator=g)
                            + torch.randn(B, n, P, 2, generator=g).cumsum(2) * 0.02).requires_grad_()}


def make_dn_meta(g, targets):
    # Each group: one positive and one negative copy of every instance slot;
    # padded slots give unsupervised queries.
    slot = torch.arange(GMAX).repeat(2 * GROUPS)
    gt_index = torch.where(targets["inst_mask"][:, slot], slot[None], torch.tensor(-1)).clone()
    is_negative = (torch.arange(N_DN) // GMAX % 2 == 1)[None].expand(B, -1).clone()
    return {"num_groups": GROUPS, "dn_per_group": 2 * GMAX, "gt_index": gt_index, "is_negative": is_negative}


def make_outputs(seed=0):
    g = torch.Generator().manual_seed(seed)
    targets = make_targets(g)
    layers = [make_layer(g, N) for _ in range(L)]
    dn_layers = [make_layer(g, N_DN) for _ in range(L)]
    outputs = {**layers[-1], "aux_outputs": layers[:-1],
               "heatmap_logits": torch.randn(B, K, 64, 64, generator=g).requires_grad_(),
               "dn_outputs": {**dn_layers[-1], "aux_outputs": dn_layers[:-1], "dn_meta": make_dn_meta(g, targets)}}
    leaves = [t for lay in layers + dn_layers for t in lay.values()] + [outputs["heatmap_logits"]]
    return outputs, targets, leaves


# --------------------------------------------------------------- baseline

def focal_sum(logits, t, alpha, gamma):
    p = logits.sigmoid()
    ce = torch.nn.functional.binary_cross_entropy_with_logits(logits, t, reduction="none")
    p_t = p * t + (1 - p) * (1 - t)
    loss = ce * (1 - p_t) ** gamma
    return ((alpha * t + (1 - alpha) * (1 - t)) * loss).sum()


def reverse_rows(points, valid):
    n = valid.long().sum(-1, keepdim=True)
    idx = ((n - 1) - torch.arange(points.shape[1])[None]).clamp_min(0)
    return points.gather(1, idx[..., None].expand(-1, -1, 2))


def point_terms(pred, gt, valid):
    n_pts = valid.float().sum().clamp_min(1.0)
    n_seg = segment_mask(gt, valid).float().sum().clamp_min(1.0)
    n_pad = (~valid).float().sum().clamp_min(1.0)
    return (masked_point_l1(pred, gt, valid) / n_pts, edge_direction_loss(pred, gt, valid) / n_seg,
            pad_slot_loss(pred, gt, valid) / n_pad)


class BaselineCriterion:
    def __init__(self, crit):
        self.matcher, self.weights = crit.matcher, crit.weights
        self.alpha, self.gamma = crit.focal_alpha, crit.focal_gamma

    def matched(self, logits, points, tg, k):
        gmax = tg["labels"].shape[1]
        if k > 1:
            k = max(1, min(k, logits.shape[1] // (int(tg["inst_mask"].sum(1).max()) + 1)))
        mt = tg
        if k > 1:
            mt = {"labels": tg["labels"].repeat(1, k), "points": tg["points"].repeat(1, k, 1, 1),
                  "valid": tg["valid"].repeat(1, k, 1), "inst_mask": tg["inst_mask"].repeat(1, k)}
        indices = self.matcher(logits, points, mt)
        cls_t = torch.zeros_like(logits)
        preds, gts, valids = [], [], []
        for b, (q, g, rev) in enumerate(indices):
            if len(q) == 0:
                continue
            g = g % gmax
            cls_t[b, q, tg["labels"][b, g] - 1] = 1.0
            gt_fwd, valid = tg["points"][b, g].float(), tg["valid"][b, g].bool()
            gts.append(torch.where(rev[:, None, None], reverse_rows(gt_fwd, valid), gt_fwd))
            preds.append(points[b, q])
            valids.append(valid)
        m = sum(len(p) for p in preds)
        out = {"loss_cls": focal_sum(logits, cls_t, self.alpha, self.gamma) / max(m, 1)}
        terms = point_terms(torch.cat(preds), torch.cat(gts), torch.cat(valids))
        out.update(zip(["loss_points", "loss_dir", "loss_pad"], terms))
        return out

    def denoising(self, logits, points, tg, gt_index, is_negative):
        sup = gt_index >= 0
        pos = sup & ~is_negative
        bs, qs = sup.nonzero(as_tuple=True)
        bp, qp = pos.nonzero(as_tuple=True)
        gp = gt_index[bp, qp]
        if not tg["inst_mask"][bs, gt_index[bs, qs]].all():
            raise ValueError("padded instance")
        cls_t = torch.zeros_like(logits)
        cls_t[bp, qp, tg["labels"][bp, gp] - 1] = 1.0
        out = {"loss_dn_cls": focal_sum(logits[bs, qs], cls_t[bs, qs], self.alpha, self.gamma) / max(len(bp), 1)}
        pred, gt_fwd, valid = points[bp, qp], tg["points"][bp, gp].float(), tg["valid"][bp, gp]
        gt_rev = reverse_rows(gt_fwd, valid)
        with torch.no_grad():
            use_rev = masked_point_l1(pred, gt_rev, valid, reduction="none") < masked_point_l1(
                pred, gt_fwd, valid, reduction="none")
        gt = torch.where(use_rev[:, None, None], gt_rev, gt_fwd)
        out.update(zip(["loss_dn_points", "loss_dn_dir", "loss_dn_pad"], point_terms(pred, gt, valid)))
        return out

    def __call__(self, outputs, tg):
        r = dict(self.matched(outputs["pred_logits"], outputs["pred_points"], tg, 1))
        for i, aux in enumerate(outputs["aux_outputs"]):
            for key, v in self.matched(aux["pred_logits"], aux["pred_points"], tg, ONE_TO_MANY).items():
                r[f"{key}_l{i}"] = v
        r["loss_hm_bce"], r["loss_hm_dice"] = heatmap_loss(outputs["heatmap_logits"], tg["heatmap"])
        dn = outputs["dn_outputs"]
        meta = dn["dn_meta"]
        sums = {}
        for lay in [dn] + dn["aux_outputs"]:
            for key, v in self.denoising(lay["pred_logits"], lay["pred_points"], tg, meta["gt_index"],
                                         meta["is_negative"]).items():
                sums[key] = sums[key] + v if key in sums else v
        r.update(sums)
        if not torch.isfinite(torch.stack([v.detach() for v in r.values()])).all():
            raise ValueError("non-finite")
        total = torch.zeros(())
        for key, v in r.items():
            total = total + self.weights[key] * v
        r["loss_total"] = total
        return r


# ----------------------------------------------------------------- timing

def step(fn, outputs, targets, leaves):
    for t in leaves:
        t.grad = None
    t0 = time.perf_counter()
    r = fn(outputs, targets)
    r["loss_total"].backward()
    return time.perf_counter() - t0, r


def main():
    torch.set_num_threads(max(1, torch.get_num_threads()))
    outputs, targets, leaves = make_outputs()
    native = TrazelCriterion(SimpleNamespace(num_classes=K, p_max=P), {"one_to_many_k": ONE_TO_MANY}, L)
    baseline = BaselineCriterion(native)

    _, r_native = step(native, outputs, targets, leaves)
    _, r_base = step(baseline, outputs, targets, leaves)
    assert list(r_native) == list(r_base)
    for key in r_native:
        assert torch.allclose(r_native[key], r_base[key], rtol=1e-5, atol=1e-6), key

    t_native, t_base = [], []
    for _ in range(REPS):
        t_native.append(step(native, outputs, targets, leaves)[0])
        t_base.append(step(baseline, outputs, targets, leaves)[0])
    print(f"criterion forward+backward: B={B} layers={L} N={N} N_dn={N_DN} k={ONE_TO_MANY}, {REPS} runs each")
    for name, ts in (("native", t_native), ("baseline", t_base)):
        print(f"  {name:8s} best {min(ts) * 1e3:8.2f} ms   median {statistics.median(ts) * 1e3:8.2f} ms")
    # Best-of-runs: the figure least disturbed by other load on the machine.
    print(f"  ratio (baseline / native): {min(t_base) / min(t_native):.2f}")

if __name__ == "__main__":
    main()
