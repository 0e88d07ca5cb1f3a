"""Speed of one PolylineHungarianMatcher call against a plain PyTorch + SciPy matcher.

B = 32 images, N = 900 queries, M = 100 ground-truth lines of P = 20 vertex
slots per image, K = 3 classes. The baseline is the straightforward batched
formulation: the costs of every image at once over the padded instance axis
(the (B, N, Gmax, P, 2) coordinate difference, forward and reversed), one
host copy, then SciPy on each image's real columns. Both must give identical
assignments and orientation flags, for float32, float64 and float16 inputs.
Prints both times, their ratio (baseline / native; target >= 8) and the share
of the native time that SciPy's assignment itself takes. Then the matcher of
PREVIOUS (whose worker pool kept its threads from one call to the next),
built once under build/, timed against this build's (whose workers start and
end with each forward) in alternating rounds on the same batch, and again on
a small batch where the workers' start and end weigh most; each build runs in
an interpreter of its own, so that each has its own worker pool library; both
give identical assignments.
"""
import hashlib
import json

import numpy as np
import torch
from scipy.optimize import linear_sum_assignment

from bench._baseline import BuildProcess
from bench._timing import best_time

B, N, K, GMAX, P = 32, 900, 3, 100, 20
COST_CLASS, COST_POINT, ALPHA, GAMMA = 2.0, 5.0, 0.25, 2.0
PREVIOUS = "76a4066"  # the last commit whose workers stayed between calls
SMALL = dict(b=2, n=100, gmax=10)


def make_batch(b=B, n=N, gmax=GMAX, seed=0):
    g = torch.Generator().manual_seed(seed)
    inst_mask = torch.ones(b, gmax, dtype=torch.bool)
    n_vert = torch.randint(2, P + 1, (b, gmax), generator=g)
    valid = torch.arange(P)[None, None] < n_vert[..., None]
    start = torch.rand(b, gmax, 1, 2, generator=g)
    steps = torch.randn(b, gmax, P, 2, generator=g).cumsum(2) * 0.02
    points = start + steps
    last = points.gather(2, (n_vert - 1)[..., None, None].expand(b, gmax, 1, 2))
    points = torch.where(valid[..., None], points, last)
    labels = torch.randint(1, K + 1, (b, gmax), generator=g)
    targets = {"inst_mask": inst_mask, "labels": labels, "points": points, "valid": valid}
    logits = torch.randn(b, n, K, generator=g)
    pred_points = torch.rand(b, n, 1, 2, generator=g) + torch.randn(b, n, P, 2, generator=g).cumsum(2) * 0.02
    return logits, pred_points, targets


def baseline_costs(pred_logits, pred_points, targets):
    """(cost as float64 numpy (B, N, Gmax), l1_fwd, l1_rev) over the padded instance axis."""
    prob = pred_logits.float().sigmoid()
    pred = pred_points.float()
    gt = targets["points"].float()
    valid = targets["valid"]
    idx = targets["labels"].long().clamp(1, K) - 1

    neg = ((1 - ALPHA) * prob.pow(GAMMA)) * (-torch.log((1 - prob) + 1e-8))
    pos = (ALPHA * (1 - prob).pow(GAMMA)) * (-torch.log(prob + 1e-8))
    gather = idx[:, None, :].expand(-1, prob.shape[1], -1)
    c_cls = pos.gather(2, gather) - neg.gather(2, gather)

    count = valid.long().sum(-1, keepdim=True)
    src = ((count - 1) - torch.arange(P)[None, None]).clamp_min(0)
    gt_rev = gt.gather(2, src[..., None].expand(-1, -1, -1, 2))
    v = valid.float()
    norm = v.sum(-1).clamp_min(1.0)[:, None]
    l1_fwd = ((pred[:, :, None] - gt[:, None]).abs().sum(-1) * v[:, None]).sum(-1) / norm
    l1_rev = ((pred[:, :, None] - gt_rev[:, None]).abs().sum(-1) * v[:, None]).sum(-1) / norm
    cost = c_cls * COST_CLASS + torch.minimum(l1_fwd, l1_rev) * COST_POINT
    return cost.cpu().double().nan_to_num(1e6, 1e6, -1e6).numpy(), l1_fwd, l1_rev


def baseline_match(pred_logits, pred_points, targets):
    with torch.no_grad():
        cost, l1_fwd, l1_rev = baseline_costs(pred_logits, pred_points, targets)
        out = []
        for b in range(pred_logits.shape[0]):
            ids = targets["inst_mask"][b].nonzero().flatten()
            rows, cols = linear_sum_assignment(cost[b][:, ids.numpy()])
            r, c = torch.as_tensor(rows), torch.as_tensor(cols)
            out.append((r, ids[c], l1_rev[b, r, ids[c]] < l1_fwd[b, r, ids[c]]))
        return out


def identical(a, b):
    return len(a) == len(b) and all(torch.equal(u, v) for x, y in zip(a, b) for u, v in zip(x, y))


def check_dtypes(matcher):
    """Same assignments and flags as the baseline for every input precision."""
    logits, pred_points, targets = make_batch(b=4, seed=1)
    for dtype in (torch.float32, torch.float64, torch.float16):
        lg, pp = logits.to(dtype), pred_points.to(dtype)
        tg = dict(targets, points=targets["points"].to(dtype))
        assert identical(matcher(lg, pp, tg), baseline_match(lg, pp, tg)), f"assignments differ for {dtype}"


def assignment_time(pred_logits, pred_points, targets):
    """SciPy's solver alone on the native cost matrices of the batch."""
    with torch.no_grad():
        costs = [np.ascontiguousarray(c) for c in baseline_costs(pred_logits, pred_points, targets)[0]]
    return best_time(lambda: [linear_sum_assignment(c) for c in costs], 5)


def forward_time(module, calls, sizes):
    """In a build's own process: the best of `calls` forwards of its matcher on make_batch(**sizes),
    in seconds, and a digest of the assignments."""
    matcher = module.PolylineHungarianMatcher(COST_CLASS, COST_POINT, ALPHA, GAMMA)
    batch = make_batch(**sizes)
    got = [[x.tolist() for x in triple] for triple in matcher(*batch)]
    return best_time(lambda: matcher(*batch), calls), hashlib.sha1(json.dumps(got).encode()).hexdigest()


def main():
    from ostrel_trazel.losses.matcher import PolylineHungarianMatcher
    matcher = PolylineHungarianMatcher(COST_CLASS, COST_POINT, ALPHA, GAMMA)
    check_dtypes(matcher)
    logits, pred_points, targets = make_batch()
    assert identical(matcher(logits, pred_points, targets), baseline_match(logits, pred_points, targets)), \
        "assignments differ from the baseline"

    t_native = best_time(lambda: matcher(logits, pred_points, targets), 10)
    t_base = best_time(lambda: baseline_match(logits, pred_points, targets), 3)
    t_lsa = assignment_time(logits, pred_points, targets)
    ratio = t_base / t_native
    print(f"matcher, B={B} N={N} M={GMAX} P={P} K={K}: native {t_native * 1e3:8.2f} ms   "
          f"baseline {t_base * 1e3:8.2f} ms   ratio {ratio:6.1f}x   identical assignments: True "
          f"(float32, float64, float16)")
    print(f"assignment itself: {t_lsa * 1e3:.2f} ms, {100 * t_lsa / t_native:.0f} % of the native time")
    print(f"target >= 8x: {'met' if ratio >= 8 else 'NOT met'} ({ratio:.1f}x)")
    compare_previous()


def compare_previous():
    with BuildProcess(PREVIOUS, "ostrel_trazel.losses.matcher", "bench.matcher") as previous, \
            BuildProcess(None, "ostrel_trazel.losses.matcher", "bench.matcher") as this:
        for label, sizes, calls in [(f"B={B} N={N} M={GMAX}", {}, 1), ("small, B=2 N=100 M=10", SMALL, 200)]:
            t_prev = t_this = float("inf")
            for _ in range(10):  # alternating, best of each
                t, d_prev = previous.call("forward_time", calls, sizes)
                t_prev = min(t_prev, t)
                t, d_this = this.call("forward_time", calls, sizes)
                t_this = min(t_this, t)
            assert d_prev == d_this, "assignments differ from the previous build"
            print(f"{label}: previous build ({PREVIOUS}, workers kept between calls) {t_prev * 1e3:.3f} ms; "
                  f"this build (workers per call) {t_this * 1e3:.3f} ms; ratio this / previous "
                  f"{t_this / t_prev:.2f}; difference {(t_this - t_prev) * 1e6:+.0f} us (identical assignments)")


if __name__ == "__main__":
    main()
