"""Speed of postprocess against a straightforward NumPy decoder.

B = 8 images of N = 300 queries, K = 3 classes, P = 20 vertex slots, Chamfer
suppression on (20 px), every image mapped by its own affine. The queries
look like a detector's: most score low, the rest are short smooth lines, some
of them near-copies of another (the duplicates that suppression removes).
The baseline decodes the same batch with NumPy and the functions of
ostrel_trazel.geometry; both must give identical records. Prints both times
and their ratio (target: at least 20).
"""
import time

import numpy as np
import torch

from ostrel_trazel import geometry as G
from ostrel_trazel.infer.postprocess import postprocess
from ostrel_trazel.labelspace import ClassSpec, LabelSpace

B, N, K, P = 8, 300, 3, 20
FRAME = (768, 768)
SETTINGS = dict(score_thresh=0.3, max_det=40, nms_chamfer_px=20.0, straighten_2pt=True)


def make_batch(seed=0):
    rng = np.random.default_rng(seed)
    logits = rng.normal(-4.0, 1.0, (B, N, K))
    points = np.empty((B, N, P, 2))
    t = np.linspace(0.0, 1.0, P)[:, None]
    for b in range(B):
        for q in range(N):
            if q >= 60 and rng.random() < 0.5:  # a near-copy of an earlier query
                src = rng.integers(0, 60)
                points[b, q] = points[b, src] + rng.normal(0, 0.004, (P, 2))
                logits[b, q] = logits[b, src] + rng.normal(0, 0.5, K)
                continue
            start = rng.uniform(0.1, 0.9, 2)
            direction = rng.normal(0, 1, 2)
            direction *= rng.uniform(0.05, 0.3) / np.linalg.norm(direction)
            bend = rng.normal(0, 0.02, 2) * np.sin(np.pi * t)
            points[b, q] = start + t * direction + bend
        hot = rng.choice(N, 60, replace=False)
        logits[b, hot, rng.integers(0, K, 60)] = rng.normal(2.0, 1.5, 60)
    outputs = {
        "pred_logits": torch.tensor(logits, dtype=torch.float32),
        "pred_points": torch.tensor(np.clip(points, 0, 1), dtype=torch.float32),
    }
    affines = [np.array([[2.0, 0.0, 100.0 * b], [0.0, 2.0, 50.0], [0.0, 0.0, 1.0]]) for b in range(B)]
    return outputs, affines


def labelspace():
    classes = [ClassSpec(1, "road", 20, (255, 0, 0)), ClassSpec(2, "fence", 2, (0, 255, 0)),
               ClassSpec(3, "river", 12, (0, 0, 255))]
    return LabelSpace("bench", P, classes)


# ------------------------------------------------------------ the baseline

def np_sigmoid(x):
    x = x.astype(np.float64)
    out = np.empty_like(x)
    pos = x >= 0
    out[pos] = 1.0 / (1.0 + np.exp(-x[pos]))
    e = np.exp(x[~pos])
    out[~pos] = e / (1.0 + e)
    return out


def np_nms(dets, thresh, n_samples=32):
    if thresh <= 0 or len(dets) <= 1:
        return list(dets)
    kept = []
    for d in dets:
        if not any(k["category_id"] == d["category_id"]
                   and G.chamfer_distance(k["points"], d["points"], n_samples=n_samples) < thresh
                   for k in kept):
            kept.append(d)
    return kept


def np_decode(prob, points, table, frame, affine, score_thresh, max_det, nms_px, straighten_2pt):
    scores, cls = prob.max(axis=1), prob.argmax(axis=1)
    cand = np.nonzero(scores >= score_thresh)[0]
    order = cand[np.argsort(-scores[cand], kind="stable")]
    if max_det is not None and max_det > 0:
        order = order[:max_det]
    scale = np.array([float(int(frame[0])), float(int(frame[1]))])
    m = None if affine is None else np.asarray(affine, dtype=np.float64)
    dets = []
    for i in order:
        cid = int(cls[i]) + 1
        line = points[i].astype(np.float64) * scale
        line = line[: int(table[cid])]
        if m is not None:
            line = G.transform_points(line, m)
        dets.append({"category_id": cid, "score": float(scores[i]), "points": G.as_points(line)})
    dets = np_nms(dets, nms_px)
    for d in dets:
        line = d["points"]
        if straighten_2pt and int(table[d["category_id"]]) == 2 and len(line) >= 2:
            line = G.straighten(line)
        d["points"] = G.canonicalize(line)
    return dets


def np_postprocess(outputs, ls, frame_wh, to_image_px, score_thresh, max_det, nms_chamfer_px, straighten_2pt):
    logits = outputs["pred_logits"].detach().cpu().float().numpy()
    points = outputs["pred_points"].detach().cpu().float().numpy()
    prob = np_sigmoid(logits)
    table = np.asarray(ls.n_points_table)
    frame = (int(frame_wh[0]), int(frame_wh[1]))
    return [np_decode(prob[b], points[b], table, frame, to_image_px[b], score_thresh, max_det,
                      nms_chamfer_px, straighten_2pt) for b in range(len(prob))]


# ------------------------------------------------------------------ timing

def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def best_times(ours, base, repeat):
    """Best warm time of each (a block of runs each, the blocks interleaved so
    that load on the machine touches both alike), and our best time on a call
    right after the baseline ran, when caches hold the baseline's data."""
    warm, cold = [float("inf")] * 2, float("inf")
    for _ in range(repeat):
        warm[1] = min(warm[1], timed(base))
        cold = min(cold, timed(ours))
        warm[0] = min([warm[0]] + [timed(ours) for _ in range(5)])
    return warm[0], warm[1], cold


def same_records(a, b):
    return len(a) == len(b) and all(
        len(x) == len(y) and all(
            list(d) == list(e) and d["category_id"] == e["category_id"] and d["score"] == e["score"]
            and np.array_equal(d["points"], e["points"]) for d, e in zip(x, y))
        for x, y in zip(a, b))


def main():
    outputs, affines = make_batch()
    ls = labelspace()
    ours = lambda: postprocess(outputs, ls, FRAME, affines, **SETTINGS)  # noqa: E731
    base = lambda: np_postprocess(outputs, ls, FRAME, affines, **SETTINGS)  # noqa: E731
    got, want = ours(), base()
    if not same_records(got, want):
        raise SystemExit("postprocess and the NumPy baseline disagree")
    kept = sum(len(x) for x in got)
    t_ours, t_base, t_cold = best_times(ours, base, 30)
    print(f"postprocess B={B} N={N} K={K} P={P}, {kept} records kept, identical to the baseline")
    print(f"  native  {t_ours * 1e3:8.3f} ms   ({t_cold * 1e3:.3f} ms right after a baseline run)")
    print(f"  numpy   {t_base * 1e3:8.3f} ms")
    print(f"  ratio   {t_base / t_ours:8.1f}x (target >= 20x; {t_base / t_cold:.1f}x on the first call)")


if __name__ == "__main__":
    main()
