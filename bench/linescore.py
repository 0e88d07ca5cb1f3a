"""Speed of LinescoreEvaluator on a validation pass against a NumPy evaluator.

Scene: 40 images of 1024 x 1024 pixels, four classes, about 30 ground-truth
lines per image (a few of them crowd lines) and 100 predictions: jittered and
fragmented copies of the ground truth plus scattered false positives, scores
uniform. Thresholds 5, 10 and 20 pixels, 100 samples per line.

The baseline (`NumpyLinescore`) is the straightforward array implementation
of the same rules: per class and image, one broadcast distance evaluation per
prediction row, greedy matching in Python, and the summary's curves in NumPy.
Both evaluators must report the same metric dictionary. Prints the time of
each (add_image over the pass plus summarize) and their ratio.

Then the Frechet distances of the pass's true positives at the middle
threshold: the plain two-pass computation (bench/frechet_reference.cpp, built
here with the core's compiler flags together with csrc/geometry.cpp) against
the core's kernel over the same pairs, which must agree bit for bit with each
other and with what the evaluator records. Prints both times, their ratio,
and the share of add_image spent in Frechet distances: measured as the time
saved by a single Frechet sample, and for the plain way estimated as that
pass with one sample plus the plain time.
"""
import ctypes
import math
import os
import subprocess
import tempfile
import time

import numpy as np

from bench._timing import best_time

from ostrel_trazel import geometry as g
from ostrel_trazel.evaluation import linescore as ls
from ostrel_trazel.labelspace import ClassSpec, LabelSpace

RECALL = np.linspace(0.0, 1.0, 101)


# ------------------------------------------------------------ baseline

def np_dense_stack(lines, n):
    if len(lines) == 0:
        return np.zeros((0, n, 2))
    return np.stack([g.resample_dense(p, n) for p in lines]).astype(np.float64)


def np_chamfer_matrix(a, b):
    out = np.zeros((len(a), len(b)))
    if len(a) == 0 or len(b) == 0:
        return out
    for i in range(len(a)):
        d = np.sqrt(((a[i][None, :, None, :] - b[:, None, :, :]) ** 2).sum(-1))
        out[i] = 0.5 * (d.min(axis=2).mean(axis=1) + d.min(axis=1).mean(axis=1))
    return out


def np_pr_curve(scores, tps, n_gt):
    scores = np.asarray(scores, dtype=np.float64).ravel()
    tps = np.asarray(tps, dtype=bool).ravel()
    if scores.size == 0:
        return np.zeros(0), np.zeros(0)
    order = np.argsort(-scores, kind="stable")
    tp = tps[order].astype(np.float64)
    cum_tp, cum_fp = np.cumsum(tp), np.cumsum(1.0 - tp)
    precision = cum_tp / np.maximum(cum_tp + cum_fp, 1e-12)
    recall = cum_tp / n_gt if n_gt > 0 else np.zeros_like(cum_tp)
    return precision, recall


def np_interpolated_ap(precision, recall):
    if len(precision) == 0:
        return 0.0
    p = np.array(precision, dtype=np.float64)
    for i in range(len(p) - 2, -1, -1):
        p[i] = max(p[i], p[i + 1])
    idx = np.searchsorted(recall, RECALL, side="left")
    q = np.where(idx < len(p), p[np.minimum(idx, len(p) - 1)], 0.0)
    return float(np.mean(q))


def _mean(v):
    return float(np.mean(v)) if len(v) else math.nan


def _median(v):
    return float(np.median(v)) if len(v) else math.nan


def _prf(tp, fp, n):
    p = tp / (tp + fp) if tp + fp > 0 else math.nan
    r = tp / n if n > 0 else math.nan
    if math.isnan(p) or math.isnan(r):
        return p, r, math.nan
    return p, r, (2 * p * r / (p + r) if p + r > 0 else 0.0)


class NumpyLinescore:
    """The Chamfer AP evaluator written directly in NumPy and Python."""

    def __init__(self, labelspace, thresholds=(5.0, 10.0, 20.0), n_samples=100, score_thresh=0.3):
        self.labelspace = labelspace
        self.thresholds = tuple(sorted(float(t) for t in thresholds))
        self.n_samples = n_samples
        self.score_thresh = score_thresh
        self.class_ids = [c.id for c in labelspace.classes]
        self.t_mid = self.thresholds[len(self.thresholds) // 2]
        self.n_images = 0
        self.n_gt = {c: 0 for c in self.class_ids}
        self.n_pred = {c: 0 for c in self.class_ids}
        self.rec = {(c, t): ([], [], []) for c in self.class_ids for t in self.thresholds}
        self.endpoint = {c: [] for c in self.class_ids}
        self.frechet = {c: [] for c in self.class_ids}
        self.tp_pairs = {c: [] for c in self.class_ids}  # (prediction, ground truth) of each Frechet value

    def add_image(self, preds, gts, px=1.0):
        self.n_images += 1
        for c in self.class_ids:
            pc = [p for p in preds if p.category_id == c]
            gc = [x for x in gts if x.category_id == c and not x.iscrowd and len(x.points) > 0]
            cc = [x for x in gts if x.category_id == c and x.iscrowd and len(x.points) > 0]
            self.n_pred[c] += len(pc)
            self.n_gt[c] += len(gc)
            if pc:
                self._match(c, pc, gc, cc, px)

    def _match(self, c, pc, gc, cc, px):
        scores = np.array([p.score for p in pc], dtype=np.float64)
        order = np.argsort(-scores, kind="stable")
        has = [len(p.points) > 0 for p in pc]
        ps = np_dense_stack([p.points for p, h in zip(pc, has) if h], self.n_samples)
        gs = np_dense_stack([x.points for x in gc], self.n_samples)
        cs = np_dense_stack([x.points for x in cc], self.n_samples)
        D = np.full((len(pc), len(gc)), np.inf)
        Dc = np.full((len(pc), len(cc)), np.inf)
        rows = np.flatnonzero(has)
        if len(rows):
            D[rows] = np_chamfer_matrix(ps, gs) * px
            Dc[rows] = np_chamfer_matrix(ps, cs) * px
        for t in self.thresholds:
            s_list, t_list, d_list = self.rec[(c, t)]
            matched = np.zeros(len(gc), dtype=bool)
            for i in order:
                cand = np.flatnonzero(~matched & (D[i] <= t))
                if len(cand):
                    j = cand[np.argmin(D[i, cand])]
                    matched[j] = True
                    s_list.append(float(scores[i]))
                    t_list.append(True)
                    d_list.append(float(D[i, j]))
                    if t == self.t_mid:
                        self.tp_pairs[c].append((pc[i].points, gc[j].points))
                        self.endpoint[c].append(g.endpoint_error(pc[i].points, gc[j].points) * px)
                        self.frechet[c].append(
                            g.frechet_dir_invariant(pc[i].points, gc[j].points, n_samples=self.n_samples) * px)
                elif len(cc) and np.any(Dc[i] <= t):
                    continue
                else:
                    s_list.append(float(scores[i]))
                    t_list.append(False)

    def summarize(self):
        out, ap, ar = {}, {}, {}
        pooled = {t: [0, 0, 0] for t in self.thresholds}
        for c in self.class_ids:
            n = self.n_gt[c]
            for t in self.thresholds:
                s, f, _ = self.rec[(c, t)]
                s, f = np.asarray(s, dtype=np.float64), np.asarray(f, dtype=bool)
                if n == 0:
                    ap[c, t] = ar[c, t] = math.nan
                else:
                    p, r = np_pr_curve(s, f, n)
                    ap[c, t] = np_interpolated_ap(p, r)
                    ar[c, t] = float(r[-1]) if len(r) else 0.0
                keep = s >= self.score_thresh
                pooled[t][0] += int(np.sum(f & keep))
                pooled[t][1] += int(np.sum(~f & keep))
                pooled[t][2] += n
        valid = [c for c in self.class_ids if self.n_gt[c] > 0]
        T = {t: ls.format_threshold(t) for t in self.thresholds}
        out["mAP"] = _mean([ap[c, t] for c in valid for t in self.thresholds])
        for t in self.thresholds:
            out["mAP@" + T[t]] = _mean([ap[c, t] for c in valid])
        for c in self.class_ids:
            name = str(self.labelspace.spec(c).name)
            out["AP/" + name] = _mean([ap[c, t] for t in self.thresholds]) if c in valid else math.nan
            for t in self.thresholds:
                out["AP/" + name + "@" + T[t]] = ap[c, t]
        for t in self.thresholds:
            out["AR@" + T[t]] = _mean([ar[c, t] for c in valid])
        for t in self.thresholds:
            p, r, f = _prf(*pooled[t])
            out["precision@" + T[t]], out["recall@" + T[t]], out["f1@" + T[t]] = p, r, f
        out["chamfer_tp_mean"] = _mean([d for c in self.class_ids for d in self.rec[(c, self.t_mid)][2]])
        ep = [v for c in self.class_ids for v in self.endpoint[c]]
        fr = [v for c in self.class_ids for v in self.frechet[c]]
        out["endpoint_err"], out["endpoint_err_median"] = _mean(ep), _median(ep)
        out["frechet_mean"], out["frechet_median"] = _mean(fr), _median(fr)
        for c in self.class_ids:
            name = str(self.labelspace.spec(c).name)
            out["counts/gt/" + name] = float(self.n_gt[c])
            out["counts/pred/" + name] = float(self.n_pred[c])
        out["counts/images"] = float(self.n_images)
        return out


# --------------------------------------------------------------- scene

def label_space():
    names = ["road", "rail", "river", "fence"]
    return LabelSpace("bench", 16, [ClassSpec(i + 1, n, 16, (0, 0, 0)) for i, n in enumerate(names)])


def random_line(rng, size):
    n = int(rng.integers(3, 12))
    start = rng.uniform(0, size, 2)
    heading = rng.uniform(0, 2 * math.pi)
    turns = np.cumsum(rng.normal(0, 0.2, n - 1))
    steps = rng.uniform(15, 40) * np.stack([np.cos(heading + turns), np.sin(heading + turns)], 1)
    return np.vstack([start, start + np.cumsum(steps, 0)])


def make_image(rng, size=1024, n_gt=30, n_pred=100, n_classes=4):
    gts = [ls.GTLine(random_line(rng, size), int(rng.integers(1, n_classes + 1)), bool(rng.random() < 0.05))
           for _ in range(n_gt)]
    preds = []
    while len(preds) < n_pred:
        if rng.random() < 0.6:
            src = gts[int(rng.integers(len(gts)))]
            pts = src.points + rng.normal(0, rng.uniform(0.5, 12), src.points.shape)
            if rng.random() < 0.2 and len(pts) > 3:
                pts = pts[: len(pts) // 2 + 1]
            if rng.random() < 0.5:
                pts = pts[::-1]
            cid = src.category_id if rng.random() < 0.9 else int(rng.integers(1, n_classes + 1))
        else:
            pts, cid = random_line(rng, size), int(rng.integers(1, n_classes + 1))
        preds.append(ls.PredLine(pts, cid, float(rng.uniform(0.05, 1.0))))
    return preds, gts


def make_pass(n_images=40, seed=0):
    rng = np.random.default_rng(seed)
    return [make_image(rng) for _ in range(n_images)]


def add_pass(space, images, **settings):
    ev = ls.LinescoreEvaluator(space, **settings)
    for k, (preds, gts) in enumerate(images):
        ev.add_image(k, preds, gts)
    return ev


def run_native(space, images):
    return add_pass(space, images).summarize()


def numpy_pass(space, images):
    ev = NumpyLinescore(space)
    for preds, gts in images:
        ev.add_image(preds, gts)
    return ev


def run_numpy(space, images):
    return numpy_pass(space, images).summarize()


# ------------------------------------------------------------ Frechet

HERE = os.path.dirname(os.path.abspath(__file__))
CSRC = os.path.join(HERE, "..", "csrc")


def build_frechet_reference(tmp):
    so = os.path.join(tmp, "frechet_reference.so")
    subprocess.run(["c++", "-O2", "-fPIC", "-ffp-contract=off", "-std=gnu++17", "-shared", "-I", CSRC,
                    os.path.join(HERE, "frechet_reference.cpp"), os.path.join(CSRC, "geometry.cpp"), "-o", so],
                   check=True)
    lib = ctypes.CDLL(so)
    f64, i64 = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int64)
    lib.frechet_pairs.argtypes = [ctypes.c_int, ctypes.c_int64, f64, i64, f64, i64, ctypes.c_int64, f64]
    lib.frechet_pairs.restype = None
    return lib


def packed(lines):
    xy = np.ascontiguousarray(np.concatenate(lines), dtype=np.float64)
    offsets = np.concatenate([[0], np.cumsum([len(p) for p in lines])]).astype(np.int64)
    return xy, offsets


def frechet_runner(lib, pairs, n):
    """fn(plain) -> the distances of all pairs, the plain way or the core's."""
    (axy, aoff), (bxy, boff) = packed([a for a, _ in pairs]), packed([b for _, b in pairs])
    out = np.empty(len(pairs))
    f64, i64 = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int64)
    args = [axy.ctypes.data_as(f64), aoff.ctypes.data_as(i64), bxy.ctypes.data_as(f64), boff.ctypes.data_as(i64)]

    def run(plain):
        lib.frechet_pairs(int(plain), len(pairs), *args, n, out.ctypes.data_as(f64))
        return out.copy()
    return run


def frechet_section(space, images, reference, repeat=7):
    pairs = [pair for c in reference.class_ids for pair in reference.tp_pairs[c]]
    with tempfile.TemporaryDirectory() as tmp:
        run = frechet_runner(build_frechet_reference(tmp), pairs, reference.n_samples)
        plain, kernel = run(True), run(False)
        recorded = np.array([v for c in reference.class_ids for v in add_pass(space, images)._frechet[c]])
        if plain.tobytes() != kernel.tobytes() or plain.tobytes() != recorded.tobytes():
            raise SystemExit("Frechet distances differ from the plain computation")
        t_plain = best_time(lambda: run(True), repeat)
        t_kernel = best_time(lambda: run(False), repeat)
    t_add = best_time(lambda: add_pass(space, images), repeat)
    t_add_one = best_time(lambda: add_pass(space, images, frechet_samples=1), repeat)
    t_add_plain = t_add_one + t_plain
    print(f"Frechet of {len(pairs)} true positives, {reference.n_samples} samples: "
          f"plain {t_plain * 1e3:7.1f} ms   kernel {t_kernel * 1e3:7.1f} ms   ratio (plain / kernel) "
          f"{t_plain / t_kernel:.1f}x")
    print(f"add_image over the pass: {t_add * 1e3:.1f} ms, with one Frechet sample {t_add_one * 1e3:.1f} ms; "
          f"share of Frechet {(t_add - t_add_one) / t_add:.0%} "
          f"(plain way, estimated: {t_add_plain * 1e3:.1f} ms, share {(t_add_plain - t_add_one) / t_add_plain:.0%}, "
          f"ratio {t_add_plain / t_add:.1f}x)")


def same_metrics(a, b, rel=1e-9):
    if list(a) != list(b):
        return False
    return all((math.isnan(a[k]) and math.isnan(b[k])) or math.isclose(a[k], b[k], rel_tol=rel, abs_tol=1e-12)
               for k in a)


def timed(fn, *args, repeat=1):
    best, out = math.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn(*args)
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    space = label_space()
    images = make_pass()
    n_pred = sum(len(p) for p, _ in images)
    n_gt = sum(len(gt) for _, gt in images)
    t_native, native = timed(run_native, space, images, repeat=3)
    t_numpy, numpy_ev = timed(numpy_pass, space, images)
    reference = numpy_ev.summarize()
    if not same_metrics(native, reference):
        diff = {k: (native[k], reference.get(k)) for k in native if not same_metrics({k: native[k]}, {k: reference.get(k, math.nan)})}
        raise SystemExit(f"metric dictionaries differ: {diff}")
    print(f"validation pass: {len(images)} images, {n_pred} predictions, {n_gt} ground-truth lines, "
          f"mAP {native['mAP']:.4f}")
    print(f"LinescoreEvaluator add_image + summarize: {t_native * 1e3:9.1f} ms")
    print(f"NumPy evaluator    add_image + summarize: {t_numpy * 1e3:9.1f} ms")
    print(f"ratio (NumPy / native): {t_numpy / t_native:.1f}x")
    frechet_section(space, images, numpy_ev)


if __name__ == "__main__":
    main()
