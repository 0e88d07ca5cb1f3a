"""Speed of PixelPRF.add against the same counts done directly with cv2 and NumPy.

Scene: 100 images of 1024 x 1024 pixels, four classes, 50 predictions and 50
ground-truth lines per image (a few of them crowd lines): the predictions are
jittered copies of ground truth and scattered false positives, some lines run
off the frame. Tolerance 5 pixels, no downsampling, per-class scoring on.

The baseline (`direct_counts`) is the plain way: for every bucket of every
image (all classes together, then each class) the prediction, ground-truth and
crowd masks are drawn with cv2.polylines, dilated with cv2.dilate by the
elliptical element and counted with numpy.count_nonzero. Both must give the
same counters. Prints the time of each over the pass and their ratio; repeat
a few times and take the best, since the machine is shared.
"""
import sys

import cv2
import numpy as np

from bench._timing import best_time
from ostrel_trazel.evaluation import linescore as ls
from ostrel_trazel.evaluation import rastergrade as rg

W = H = 1024
N_IMAGES, N_LINES, N_CLASSES = 100, 50, 4
TOL, THRESH = 5.0, 0.3


def random_line(rng):
    start = rng.uniform(-30, W + 30, 2)
    steps = rng.normal(0, 60, (int(rng.integers(1, 8)), 2))
    return np.vstack([start, start + np.cumsum(steps, axis=0)])


def scene(rng):
    gts = [ls.GTLine(random_line(rng), int(rng.integers(1, N_CLASSES + 1)), bool(rng.random() < 0.1))
           for _ in range(N_LINES)]
    preds = []
    for i in range(N_LINES):
        if i < 35:
            src = gts[i]
            pts, cid = src.points + rng.normal(0, 2.0, src.points.shape), src.category_id
        else:
            pts, cid = random_line(rng), int(rng.integers(1, N_CLASSES + 1))
        preds.append(ls.PredLine(pts, cid, float(rng.uniform(0.2, 1.0))))
    return preds, gts


# ------------------------------------------------------------ baseline

def draw(lines):
    m = np.zeros((H, W), np.uint8)
    pts = []
    for a in lines:
        if len(a) and np.all(np.isfinite(a)):
            p = np.clip(np.floor(a), -1e6, 1e6).astype(np.int32)
            pts.append(np.vstack([p, p]) if len(p) == 1 else p)
    if pts:
        cv2.polylines(m, [p.reshape(-1, 1, 2) for p in pts], False, 1, 1)
    return m


def direct_counts(images):
    r = round(TOL)
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1))
    counts = {rg.ALL: [0, 0, 0, 0]}
    for preds, gts in images:
        kept = [p for p in preds if p.score >= THRESH]
        buckets = [rg.ALL]
        for x in kept + gts:
            counts.setdefault(x.category_id, [0, 0, 0, 0])
            if x.category_id not in buckets:
                buckets.append(x.category_id)
        for b in buckets:
            mine = lambda recs: [x.points for x in recs if b == rg.ALL or x.category_id == b]
            pred = draw(mine(kept))
            gt = draw(mine([g for g in gts if not g.iscrowd]))
            crowd = mine([g for g in gts if g.iscrowd])
            tol = np.maximum(gt, draw(crowd)) if crowd else gt
            c = counts[b]
            c[0] += int(np.count_nonzero(pred & cv2.dilate(tol, kernel)))
            c[1] += int(np.count_nonzero(pred))
            c[2] += int(np.count_nonzero(gt & cv2.dilate(pred, kernel)))
            c[3] += int(np.count_nonzero(gt))
    return counts


def native_counts(images):
    acc = rg.PixelPRF(tol_px=TOL, score_thresh=THRESH)
    for preds, gts in images:
        acc.add(preds, gts, (W, H))
    return acc.counts


def main():
    rng = np.random.default_rng(7)
    images = [scene(rng) for _ in range(N_IMAGES)]
    direct, native = direct_counts(images), native_counts(images)
    if direct != native:
        sys.exit(f"counters differ:\n direct {direct}\n native {native}")
    repeat = 3
    t_direct = best_time(lambda: direct_counts(images), repeat)
    t_native = best_time(lambda: native_counts(images), repeat)
    print(f"PixelPRF.add, {N_IMAGES} images of {W}x{H}, {N_LINES} + {N_LINES} lines, {N_CLASSES} classes")
    print(f"  direct cv2 + NumPy  {t_direct * 1e3:8.1f} ms")
    print(f"  PixelPRF.add        {t_native * 1e3:8.1f} ms")
    print(f"  ratio direct / PixelPRF: {t_direct / t_native:.2f}x")


if __name__ == "__main__":
    main()
