"""Speed of the drawing module on a realistic quality-assurance overlay.

A 1024 x 1024 chip with 150 predicted lines of 16 vertices (labels, scores,
cut ends, vertex order) and the same lines as dashed ground truth, drawn by
`draw_polylines` and by the same drawing done with cv2 calls from Python
(`reference_draw_polylines`, which the tests also use as the pixel
reference). Prints both times, their ratio, and checks that the pictures are
identical.
"""
import math
import time

import cv2
import numpy as np

from ostrel_trazel.data import viz
from ostrel_trazel.geometry import dedupe

SHIFT = 4
FP = 16.0
FONT = cv2.FONT_HERSHEY_SIMPLEX
PALETTE = ((255, 96, 0), (0, 200, 255), (0, 255, 128), (255, 255, 0), (255, 0, 255),
           (128, 128, 255), (255, 128, 128), (0, 160, 0), (200, 120, 40), (120, 0, 200))


# ------------------------------------------------------- reference drawing

def ref_fp(p):
    return int(round((float(p[0]) - 0.5) * FP)), int(round((float(p[1]) - 0.5) * FP))


def ref_color(labelspace, cid):
    if labelspace is not None:
        try:
            c = labelspace.color(cid)
            return int(c[0]), int(c[1]), int(c[2])
        except Exception:
            pass
    return PALETTE[(cid - 1) % len(PALETTE)]


def ref_name(labelspace, cid):
    if labelspace is None:
        return str(cid)
    try:
        name = labelspace.spec(cid).name
    except Exception:
        return str(cid)
    return name if name is None or isinstance(name, str) else str(cid)


def ref_scale(c, f):
    return tuple(int(np.clip(c[i] * f, 0, 255)) for i in range(3))


def ref_line(img, p, q, color, thickness):
    cv2.line(img, ref_fp(p), ref_fp(q), color, thickness, cv2.LINE_AA, SHIFT)


def ref_dashed(img, p, q, color, thickness, dash, gap):
    p = np.asarray(p, np.float64)
    q = np.asarray(q, np.float64)
    length = float(np.linalg.norm(q - p))
    if length <= 1e-9:
        return
    d = (q - p) / length
    s = 0.0
    while s < length:
        e = min(s + dash, length)
        ref_line(img, p + s * d, p + e * d, color, thickness)
        s = e + gap


def ref_arrow(img, pts, color, thickness):
    tip = pts[-1]
    d = tip - pts[-2]
    n = float(np.linalg.norm(d))
    if n <= 1e-9:
        return
    d = d / n
    head = max(6.0, 3.0 * thickness + 4.0)
    cv2.arrowedLine(img, ref_fp(tip - head * d), ref_fp(tip), color, thickness, cv2.LINE_AA, SHIFT, tipLength=1.0)


def ref_text(img, text, org, color, scale=0.45):
    cv2.putText(img, text, org, FONT, scale, (0, 0, 0), 3, cv2.LINE_AA)
    cv2.putText(img, text, org, FONT, scale, color, 1, cv2.LINE_AA)


def ref_text_origin(p, w, h, text, scale):
    (tw, th), _ = cv2.getTextSize(text, FONT, scale, 1)
    x = int(round(float(p[0]))) + 4
    y = int(round(float(p[1]))) - 4
    x = min(max(x, 2), max(2, w - tw - 2))
    y = min(max(y, th + 2), max(th + 2, h - 2))
    return x, y


def ref_ensure(img):
    a = np.asarray(img)
    if a.dtype != np.uint8:
        if a.dtype.kind == "f" and a.max() <= 1.0:
            a = a * 255.0
        a = np.clip(a, 0, 255).astype(np.uint8)
    if a.ndim == 2:
        a = np.stack([a] * 3, axis=-1)
    elif a.ndim == 3 and a.shape[2] == 1:
        a = np.repeat(a, 3, axis=2)
    elif a.ndim == 3 and a.shape[2] == 4:
        a = a[..., :3]
    return np.ascontiguousarray(a).copy()


def reference_draw_polylines(img, lines, labelspace, thickness=2, show_order=True, show_index=False,
                             show_score=False, dashed=False, color=None, show_label=True):
    out = ref_ensure(img)
    H, W = out.shape[:2]
    t = max(1, int(thickness))
    dash = max(6.0, 4.0 * t)
    for i, ln in enumerate(lines):
        pts = dedupe(ln.points)
        if len(pts) < 2:
            continue
        cid = int(getattr(ln, "category_id", 0))
        base = ref_color(labelspace, cid) if color is None else tuple(int(color[k]) for k in range(3))
        nseg = len(pts) - 1
        for j in range(nseg):
            f = (j / max(1, nseg - 1)) * 0.7 + 0.3 if show_order and nseg > 1 else 1.0
            col = ref_scale(base, f)
            if dashed:
                ref_dashed(out, pts[j], pts[j + 1], col, t, dash, dash)
            else:
                ref_line(out, pts[j], pts[j + 1], col, t)
        if show_order:
            ref_arrow(out, pts, base, t)
            r = int((t + 2) * FP)
            cv2.circle(out, ref_fp(pts[0]), r, base, -1, cv2.LINE_AA, SHIFT)
            cv2.circle(out, ref_fp(pts[0]), r, (0, 0, 0), 1, cv2.LINE_AA, SHIFT)
        cut = getattr(ln, "cut_ends", None) or (False, False)
        half = t + 3
        for flag, p in ((cut[0], pts[0]), (cut[1], pts[-1])):
            if flag:
                cv2.rectangle(out, ref_fp(p - half), ref_fp(p + half), base, 1, cv2.LINE_AA, SHIFT)
        if show_index:
            for k, p in enumerate(pts):
                ref_text(out, str(k), ref_text_origin(p, W, H, str(k), 0.35), base, 0.35)
        if show_label:
            label = f"{ref_name(labelspace, cid)} n={len(pts)}"
            score = getattr(ln, "score", None)
            if show_score and score is not None:
                label += f" s={float(score):.2f}"
            if show_index:
                label = f"#{i} {label}"
            ref_text(out, label, ref_text_origin(pts[0], W, H, label, 0.45), base, 0.45)
    return out


def reference_draw_grid(img, origins, chip, color=(255, 255, 0), thickness=1, show_index=True):
    out = ref_ensure(img)
    col = tuple(int(color[k]) for k in range(3))
    for k, (x0, y0) in enumerate(origins):
        x0, y0 = int(x0), int(y0)
        cv2.rectangle(out, (x0, y0), (x0 + chip - 1, y0 + chip - 1), col, thickness, cv2.LINE_8)
        if show_index:
            ref_text(out, str(k), (x0 + 4, y0 + 14), col, 0.4)
    return out


def reference_side_by_side(left, right, header="", pad=8, header_h=36):
    L, R = ref_ensure(left), ref_ensure(right)
    h = max(L.shape[0], R.shape[0])
    wL = L.shape[1]

    def pad_to(a):
        if a.shape[0] == h:
            return a
        out = np.full((h, a.shape[1], 3), 24, np.uint8)
        out[: a.shape[0]] = a
        return out

    body = np.hstack([pad_to(L), np.full((h, pad, 3), 240, np.uint8), pad_to(R)])
    if header_h <= 0:
        return body
    strip = np.full((header_h, body.shape[1], 3), 24, np.uint8)
    y = int(0.65 * header_h)
    if header:
        ref_text(strip, header, (8, y), (255, 255, 255), 0.5)
    ref_text(strip, "GT", (max(8, wL - 40), y), (180, 180, 180), 0.5)
    ref_text(strip, "PRED", (wL + pad + 8, y), (180, 180, 180), 0.5)
    return np.vstack([strip, body])


def reference_contact_sheet(images, cols=4, thumb=512, pad=4, background=32):
    n = len(images)
    cols = max(1, min(cols, max(1, n)))
    rows = math.ceil(n / cols) if n else 0
    sheet = np.full((rows * thumb + (rows + 1) * pad, cols * thumb + (cols + 1) * pad, 3), background, np.uint8)
    for k, im in enumerate(images):
        a = ref_ensure(im)
        h, w = a.shape[:2]
        if max(h, w) > thumb:
            s = thumb / max(h, w)
            a = cv2.resize(a, (max(1, round(w * s)), max(1, round(h * s))), interpolation=cv2.INTER_AREA)
        h, w = a.shape[:2]
        r, c = divmod(k, cols)
        y0 = pad + r * (thumb + pad) + (thumb - h) // 2
        x0 = pad + c * (thumb + pad) + (thumb - w) // 2
        sheet[y0:y0 + h, x0:x0 + w] = a
    return sheet


# ------------------------------------------------------------------ scene

class Rec:
    def __init__(self, points, category_id, score=None, cut_ends=None):
        self.points = points
        self.category_id = category_id
        self.score = score
        self.cut_ends = cut_ends


def make_scene(n_lines=150, size=1024, n_vertices=16, seed=0):
    """Gently curving lines across a chip, some leaving it, with scores and cut ends."""
    rng = np.random.default_rng(seed)
    recs = []
    for _ in range(n_lines):
        heading = rng.uniform(0, 2 * math.pi)
        turns = np.cumsum(rng.normal(0, 0.15, n_vertices - 1))
        steps = rng.uniform(10, 40) * np.stack([np.cos(heading + turns), np.sin(heading + turns)], axis=1)
        pts = rng.uniform(0, size, 2) + np.vstack([[0.0, 0.0], np.cumsum(steps, axis=0)])
        cut = (bool(rng.random() < 0.2), bool(rng.random() < 0.2))
        recs.append(Rec(pts, int(rng.integers(1, 5)), float(rng.uniform(0.3, 1.0)), cut))
    image = rng.integers(0, 256, (size, size, 3), dtype=np.uint8)
    return image, recs


def overlay(draw, image, recs):
    pred = draw(image, recs, None, show_score=True)
    return draw(pred, recs, None, thickness=1, dashed=True, show_order=False, show_label=False, color=(255, 255, 255))


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    image, recs = make_scene()
    t_native, a = best_of(lambda: overlay(viz.draw_polylines, image, recs))
    t_ref, b = best_of(lambda: overlay(reference_draw_polylines, image, recs))
    assert np.array_equal(a, b), "the native and the cv2 drawings differ"
    print(f"overlay of {len(recs)} lines x 16 vertices on 1024x1024 (prediction + dashed ground truth)")
    print(f"  viz.draw_polylines       {t_native * 1e3:8.2f} ms")
    print(f"  cv2 from Python          {t_ref * 1e3:8.2f} ms")
    print(f"  ratio (cv2 / viz)        {t_ref / t_native:8.2f}x   (pictures identical)")


if __name__ == "__main__":
    main()
