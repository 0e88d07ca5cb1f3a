"""Speed of stitch on synthetic scenes of long lines cut into overlapping chips.

Chips of 512 pixels overlapping by 64, two scene sizes of about 1,000 and
10,000 fragments (ten times the image area, the same line density). Prints the
time of each, their ratio, and checks that the output is identical to an
unpruned walk that tests every pair of fragments and every pair of cut ends.
Target: ten times the fragments in at most fifteen times the time.

The unpruned walk (`reference_stitch`) follows the stitching stages step by
step in Python over the module's own probes; the tests use it too.
"""
import math
import time

import numpy as np

from bench._timing import best_time
from ostrel_trazel import geometry as g
from ostrel_trazel.infer import stitch as st

CHIP = 512
OVERLAP = 64


# ------------------------------------------------------------------ scene

def random_line(rng, width, height):
    """A gently curving line of 1,500 to 2,500 pixels with a vertex every 25."""
    n = int(rng.uniform(1500, 2500) / 25)
    heading = rng.uniform(0, 2 * math.pi)
    turns = np.cumsum(rng.normal(0, math.radians(3), n))
    steps = 25 * np.stack([np.cos(heading + turns), np.sin(heading + turns)], axis=1)
    start = rng.uniform([0, 0], [width, height])
    return start + np.vstack([[0.0, 0.0], np.cumsum(steps, axis=0)])


def chip_origins(size):
    stride = CHIP - OVERLAP
    return list(range(0, max(size - OVERLAP, 1), stride))


def make_scene(n_lines, width, height, seed=0, n_classes=2, dup_rate=0.1):
    """Fragments, in chip order, of n_lines random lines as a sliding-window predictor reports them."""
    rng = np.random.default_rng(seed)
    lines = [(random_line(rng, width, height), int(rng.integers(1, n_classes + 1))) for _ in range(n_lines)]
    boxes = [g.bbox(p) for p, _ in lines]
    frags = []
    for ci, (y0, x0) in enumerate((y, x) for y in chip_origins(height) for x in chip_origins(width)):
        x1, y1 = min(x0 + CHIP, width), min(y0 + CHIP, height)
        for (line, cid), b in zip(lines, boxes):
            if b[2] < x0 or b[0] > x1 or b[3] < y0 or b[1] > y1:
                continue
            for part in g.clip_to_box(line, x0, y0, x1, y1):
                copies = 2 if rng.random() < dup_rate else 1
                for _ in range(copies):
                    local = part - (x0, y0) + rng.normal(0, 0.5, part.shape)
                    flags = st.cut_flags(local, x0, y0, CHIP, CHIP, width, height)
                    frags.append(st.Fragment(local + (x0, y0), cid, float(rng.uniform(0.5, 0.99)),
                                             chip_idx=ci, cut_ends=flags))
    return frags


# -------------------------------------------------------- unpruned walk

def _overlap_many(box, boxes, margin):
    """_boxes_overlap(box, b, margin) for every row b of boxes at once."""
    return ~((box[2] + margin < boxes[:, 0]) | (boxes[:, 2] + margin < box[0])
             | (box[3] + margin < boxes[:, 1]) | (boxes[:, 3] + margin < box[1]))


class MergedLine:
    """A line that a pass made of a chain, as the next pass reads it."""

    def __init__(self, points, category_id, cut_ends, rank, score_acc, total_len):
        self.points, self.category_id, self.cut_ends = points, category_id, cut_ends
        self.rank, self.score_acc, self.total_len = rank, score_acc, total_len
        self.score = score_acc / max(total_len, 1e-6)


def priority(f):
    """Duplicate priority: the rounded score; a merged line keeps the one it was given."""
    return f.rank if isinstance(f, MergedLine) else round(f.score, 3)


def reference_dedup(frags, params):
    n = len(frags)
    lengths = [g.arc_length(f.points) for f in frags]
    order = sorted(range(n), key=lambda i: (-priority(frags[i]), -lengths[i]))
    boxes = np.array([g.bbox(f.points) for f in frags], dtype=float).reshape(n, 4)
    tol = params.dedup_chamfer
    kept = []
    for i in order:
        fi = frags[i]
        near = np.flatnonzero(_overlap_many(boxes[i], boxes[kept], tol)) if kept else []
        duplicate = False
        for k in near:
            fj = frags[kept[k]]
            if (fj.category_id == fi.category_id
                    and g.coverage(fi.points, fj.points, tol) >= params.dedup_cover
                    and st._nearest_on_polyline(fi.points[0], fj.points)[0] <= tol
                    and st._nearest_on_polyline(fi.points[-1], fj.points)[0] <= tol):
                duplicate = True
                break
        if not duplicate:
            kept.append(i)
    return [frags[i] for i in sorted(kept)]


def reference_join_candidates(frags, params):
    ends = [(i, e) for i, f in enumerate(frags) for e in (0, 1) if f.cut_ends[e]]
    if len(ends) < 2:
        return []
    boxes = np.array([g.bbox(f.points) for f in frags], dtype=float)
    end_frag = np.array([i for i, _ in ends])
    end_boxes = boxes[end_frag]
    cands = []
    for a, (i, end_i) in enumerate(ends):
        later = a + 1 + np.flatnonzero((end_frag[a + 1:] != i)
                                       & _overlap_many(end_boxes[a], end_boxes[a + 1:], params.join_dist))
        for b in later:
            j, end_j = ends[b]
            if frags[i].category_id != frags[j].category_id:
                continue
            i_fwd = frags[i].points[::-1] if end_i == 0 else frags[i].points
            j_fwd = frags[j].points if end_j == 0 else frags[j].points[::-1]
            r1 = st._continuation(i_fwd, j_fwd, params)
            if r1 is None:
                continue
            r2 = st._continuation(j_fwd[::-1], i_fwd[::-1], params)
            if r2 is None:
                continue
            cands.append(((r1[0] + r2[0]) + 0.5 * (r1[1] + r2[1]), i, end_i, j, end_j))
    cands.sort(key=lambda c: c[0])
    return cands


def reference_walk(n, partner):
    visited, chains = set(), []
    for start in range(n):
        if start in visited:
            continue
        head, head_end, seen = start, 0, {start}
        while (head, head_end) in partner:
            pi, pe = partner[(head, head_end)]
            if pi in seen:
                break
            seen.add(pi)
            head, head_end = pi, 1 - pe
        chain, current, entry = [], head, head_end
        while current not in visited:
            visited.add(current)
            chain.append((current, entry == 1))
            if (current, 1 - entry) not in partner:
                break
            current, entry = partner[(current, 1 - entry)]
        chains.append(chain)
    return chains


def reference_merge(frags, chain):
    """(merged line, score sum, weight sum) of a chain."""
    merged, total_len, score_acc = None, 0.0, 0.0
    for idx, rev in chain:
        pts = frags[idx].points[::-1] if rev else frags[idx].points
        if isinstance(frags[idx], MergedLine):
            total_len += frags[idx].total_len
            score_acc += frags[idx].score_acc
        else:
            weight = max(g.arc_length(pts), 1e-6)
            total_len += weight
            score_acc += frags[idx].score * weight
        if merged is None:
            merged = pts
            continue
        s = st._nearest_on_polyline(pts[0], merged)[1]
        if s < g.arc_length(merged) - 1e-6:
            merged = st._cut_at(merged, s)
        merged = g.dedupe(np.vstack([merged, pts]))
    return merged, score_acc, total_len


def reference_pass(work, params):
    """One pass over every pair: duplicates, joins, chains; (survivors, merged lines)."""
    work = reference_dedup(work, params)
    partner = {}
    for _, i, end_i, j, end_j in reference_join_candidates(work, params):
        if (i, end_i) in partner or (j, end_j) in partner:
            continue
        partner[(i, end_i)] = (j, end_j)
        partner[(j, end_j)] = (i, end_i)
    lines = []
    for chain in reference_walk(len(work), partner):
        merged, score_acc, total_len = reference_merge(work, chain)
        (fi, frev), (li, lrev) = chain[0], chain[-1]
        first = work[fi].cut_ends[1] if frev else work[fi].cut_ends[0]
        last = work[li].cut_ends[0] if lrev else work[li].cut_ends[1]
        rank = priority(work[fi]) if len(chain) == 1 else round(score_acc / max(total_len, 1e-6), 3)
        lines.append(MergedLine(merged, work[fi].category_id, (first, last), rank, score_acc, total_len))
    return work, lines


def reference_stitch(fragments, params=None, labelspace=None, straighten_2pt=True, max_passes=None):
    """The stitcher's passes until one joins and drops nothing (or max_passes), then the records."""
    params = params or st.StitchParams()
    work = [f for f in fragments if len(f.points) > 1]
    if not work:
        return []
    if not params.enabled:
        return [st._result(f.points, f.category_id, f.score, f.cut_ends, params, labelspace, straighten_2pt)
                for f in work]
    passes = 0
    while True:
        survivors, lines = reference_pass(work, params)
        passes += 1
        if len(lines) == len(work) or passes == max_passes:
            break
        work = lines
    return [st._result(m.points, m.category_id, m.score, m.cut_ends, params, labelspace, straighten_2pt)
            for m in lines]


def same_records(a, b):
    return len(a) == len(b) and all(
        x["category_id"] == y["category_id"] and x["score"] == y["score"] and x["cut_ends"] == y["cut_ends"]
        and np.array_equal(x["points"], y["points"]) for x, y in zip(a, b))


# ------------------------------------------------------------- benchmark

def main():
    sizes = [("small", 175, 4096), ("large", 1300, int(4096 * math.sqrt(10)))]
    times = {}
    for label, n_lines, side in sizes:
        frags = make_scene(n_lines, side, side, seed=1)
        out = st.stitch(frags)
        t = best_time(lambda: st.stitch(frags), 5 if label == "small" else 3)
        times[label] = (len(frags), t)
        t0 = time.perf_counter()
        same = same_records(out, reference_stitch(frags))
        t_ref = time.perf_counter() - t0
        print(f"{label:<6} {side}x{side} image, {n_lines} lines: {len(frags):6d} fragments -> {len(out):5d} lines"
              f"   stitch {t * 1e3:9.1f} ms   unpruned walk in Python {t_ref:6.1f} s"
              f"   identical: {'yes' if same else 'NO'}")
        if not same:
            raise SystemExit("stitch differs from the unpruned walk")
    (n1, t1), (n2, t2) = times["small"], times["large"]
    ratio = t2 / t1
    print(f"fragments x{n2 / n1:.1f}, time x{ratio:.1f}; target at most x15 for x10 the fragments: "
          f"{'met' if ratio <= 15 * (n2 / n1) / 10 else 'NOT met'}")


if __name__ == "__main__":
    main()
