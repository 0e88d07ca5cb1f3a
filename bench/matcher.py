"""Speed of one PolylineHungarianMatcher call against a plain PyTorch + SciPy matcher.

B = 8 images, N = 300 queries, up to 50 ground-truth lines of P = 20 vertex
slots per image (padded to Gmax = 50), K = 3 classes. The baseline is the
usual batched formulation: one cost matrix for the whole batch (every query
against every real instance of every image), one host copy, then SciPy on
each image's block. Both must give identical assignments and orientation
flags. Prints both times and their ratio (baseline / native; target >= 1).
"""

import torch
from scipy.optimize import linear_sum_assignment

from bench._timing import best_time
from ostrel_trazel.losses.matcher import PolylineHungarianMatcher

B, N, K, GMAX, P = 8, 300, 3, 50, 20
COST_CLASS, COST_POINT, ALPHA, GAMMA = 2.0, 5.0, 0.25, 2.0


def make_batch(seed=0):
    g = torch.Generator().manual_seed(seed)
    n_real = torch.randint(35, GMAX + 1, (B,), generator=g)
    n_real[0] = GMAX
    inst_mask = torch.arange(GMAX)[None] < n_real[:, None]
    n_vert = torch.randint(2, P + 1, (B, GMAX), generator=g)
    valid = torch.arange(P)[None, None] < n_vert[..., None]
    start = torch.rand(B, GMAX, 1, 2, generator=g)
    steps = torch.randn(B, GMAX, P, 2, generator=g).cumsum(2) * 0.02
    points = start + steps
    last = points.gather(2, (n_vert - 1)[..., None, None].expand(B, GMAX, 1, 2))
    points = torch.where(valid[..., None], points, last)
    labels = torch.randint(1, K + 1, (B, GMAX), generator=g)
    targets = {"inst_mask": inst_mask, "labels": labels, "points": points, "valid": valid}
    logits = torch.randn(B, N, K, generator=g)
    pred_points = torch.rand(B, N, 1, 2, generator=g) + torch.randn(B, N, P, 2, generator=g).cumsum(2) * 0.02
    return logits, pred_points, targets


def baseline_match(pred_logits, pred_points, targets):
    with torch.no_grad():
        mask = targets["inst_mask"].bool()
        sizes = mask.sum(1).tolist()
        prob = pred_logits.flatten(0, 1).float().sigmoid()
        pred = pred_points.flatten(0, 1).float()
        labels = targets["labels"][mask].long() - 1
        gt = targets["points"][mask].float()
        valid = targets["valid"][mask]

        neg = ((1 - ALPHA) * prob.pow(GAMMA)) * (-torch.log((1 - prob) + 1e-8))
        pos = (ALPHA * (1 - prob).pow(GAMMA)) * (-torch.log(prob + 1e-8))
        c_cls = pos[:, labels] - neg[:, labels]

        count = valid.long().sum(-1, keepdim=True)
        src = ((count - 1) - torch.arange(P)[None]).clamp_min(0)
        gt_rev = gt.gather(1, src[..., None].expand(-1, -1, 2))
        v = valid.float()
        norm = v.sum(-1).clamp_min(1.0)
        l1_fwd = ((pred[:, None] - gt[None]).abs().sum(-1) * v[None]).sum(-1) / norm
        l1_rev = ((pred[:, None] - gt_rev[None]).abs().sum(-1) * v[None]).sum(-1) / norm
        cost = COST_CLASS * c_cls + COST_POINT * torch.minimum(l1_fwd, l1_rev)
        cost = cost.nan_to_num(1e6, 1e6, -1e6).view(B, N, -1).cpu().double().numpy()

        out, offset = [], 0
        for b, m in enumerate(sizes):
            ids = mask[b].nonzero().flatten()
            if m == 0:
                out.append((torch.empty(0, dtype=torch.long), torch.empty(0, dtype=torch.long),
                            torch.empty(0, dtype=torch.bool)))
                continue
            rows, cols = linear_sum_assignment(cost[b, :, offset:offset + m])
            r, c = torch.as_tensor(rows), torch.as_tensor(cols)
            rev = l1_rev.view(B, N, -1)[b, r, offset + c] < l1_fwd.view(B, N, -1)[b, r, offset + c]
            out.append((r, ids[c], rev))
            offset += m
        return out


def main():
    logits, pred_points, targets = make_batch()
    matcher = PolylineHungarianMatcher(COST_CLASS, COST_POINT, ALPHA, GAMMA)
    ours = matcher(logits, pred_points, targets)
    theirs = baseline_match(logits, pred_points, targets)
    identical = all(torch.equal(a, b) for x, y in zip(ours, theirs) for a, b in zip(x, y))
    assert identical, "assignments differ from the baseline"

    t_native = best_time(lambda: matcher(logits, pred_points, targets), 20)
    t_base = best_time(lambda: baseline_match(logits, pred_points, targets), 5)
    ratio = t_base / t_native
    print(f"matcher, B={B} N={N} Gmax={GMAX} P={P} K={K}: native {t_native * 1e3:8.2f} ms   "
          f"baseline {t_base * 1e3:8.2f} ms   ratio {ratio:6.1f}x   identical assignments: {identical}")
    print(f"target >= 1x: {'met' if ratio >= 1 else 'NOT met'} ({ratio:.1f}x)")


if __name__ == "__main__":
    main()
