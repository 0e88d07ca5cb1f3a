"""Speed of stitch on synthetic scenes of long lines cut into overlapping chips, and how many lines
come back whole from the tiled converter's chips.

Speed: chips of 512 pixels overlapping by 64, three scene sizes from about 1,000 to 10,000
fragments (the image area grows with the lines). The records of the two
smallest are checked against passes over every pair of fragments and of cut ends
(`reference_stitch`, which the tests use too). Each size is timed with this checkout's stitch,
which repeats its stages until nothing more joins, and with the single-pass stitcher of BASELINE
(built once under build/baseline-a833fa9 and loaded beside it under another name), the two timed
in alternating rounds. Targets: a fitted
growth exponent of at most 1.1, and at most 1.5 times the single pass's time at every size.

Whole lines: random scenes of roads and rails through the tiled converter (`convert_geo` with
chips of 128 px overlapping by 32), the chips' own annotations taken as perfect detections (score
1.0, cut ends by `cut_flags`); prints the share of true lines that come back whole and single
with either build. Target: at least 99.4 %. The same for 1536² scenes of 20 to 40 long roads and rails
curving through squares where four chips of 256 px overlapping by 64 overlap, also with EARLIER's
stitcher (whose probes took 64 samples of every line, however long), with the lines that keep a
second copy and those that a stitched line steps back on, also with TODAY's. Target: at least
99.7 %, no second copy and none stepping back.

Short lines: on random scenes of lines no longer than 63 sample spacings, every piece scored
alike, this stitch must give EARLIER's and TODAY's records bit for bit (checked with several parameter
sets; a call whose stitched lines grow longer than that is left out).

Small tolerances: the cut lines (1,000 straight lines, each cut in two) and a dense 8192² scene
stitched at dedup_chamfer 8 (the default), 1, 0.1 and 1e-6 by this build, by TODAY's (whose later
probes sampled long lines up to half dedup_chamfer apart, at most 16,384 samples a line) and by
EARLIER's, each call in an interpreter of its own, with its time and how far it raised the resident
set. Targets for this build: at every tolerance within 2x of its default's time and 100 MiB of its
default's peak; at the default no slower than TODAY's (timed in one interpreter, alternating). Also
the time ratio, small tolerance over the default, of each build on two pieces of one cut line.

Scored detections: the whole-line scenes of every raster and chip size (and 768² scenes in chips
of 192 px overlapping by 48) once with equal scores and once with every piece's score drawn from
0.6-0.99, TODAY's stitcher (whose duplicate suppression dropped only the lower-priority of two
pieces) and SCORE_WINS's (which, of two pieces lying along each other, kept the better scored one
however short) beside this one (which keeps the longer), also counting the records that come back
short of a true line's end with a cut flag there. Targets: at least 98 % whole and single with
drawn scores at every size, and no lower than SCORE_WINS's; with equal scores the same records as
ONE_WAY's (this build's probes, duplicate suppression one way) and SCORE_WINS's, also on the speed
scenes; at most 1.1 times TODAY's and 1.05 times SCORE_WINS's time on the speed scenes.
"""
import json
import math
import pathlib
import tempfile
import time

import numpy as np

from bench._baseline import baseline_module
from bench._timing import best_time
from ostrel_trazel import geometry as g
from ostrel_trazel.infer import stitch as st

CHIP = 512
OVERLAP = 64


# ------------------------------------------------------------------ scene

def random_line(rng, width, height, length=(1500, 2500)):
    """A gently curving line of 1,500 to 2,500 pixels (or the length range given) with a vertex every 25."""
    n = max(1, int(rng.uniform(*length) / 25))
    heading = rng.uniform(0, 2 * math.pi)
    turns = np.cumsum(rng.normal(0, math.radians(3), n))
    steps = 25 * np.stack([np.cos(heading + turns), np.sin(heading + turns)], axis=1)
    start = rng.uniform([0, 0], [width, height])
    return start + np.vstack([[0.0, 0.0], np.cumsum(steps, axis=0)])


def chip_origins(size, chip=CHIP, overlap=OVERLAP):
    stride = chip - overlap
    return list(range(0, max(size - overlap, 1), stride))


def make_scene(n_lines, width, height, seed=0, n_classes=2, dup_rate=0.1, chip=CHIP, overlap=OVERLAP,
               length=(1500, 2500)):
    """Fragments, in chip order, of n_lines random lines as a sliding-window predictor reports them."""
    rng = np.random.default_rng(seed)
    lines = [(random_line(rng, width, height, length), int(rng.integers(1, n_classes + 1)))
             for _ in range(n_lines)]
    boxes = [g.bbox(p) for p, _ in lines]
    frags = []
    origins = ((y, x) for y in chip_origins(height, chip, overlap) for x in chip_origins(width, chip, overlap))
    for ci, (y0, x0) in enumerate(origins):
        x1, y1 = min(x0 + chip, width), min(y0 + chip, height)
        for (line, cid), b in zip(lines, boxes):
            if b[2] < x0 or b[0] > x1 or b[3] < y0 or b[1] > y1:
                continue
            for part in g.clip_to_box(line, x0, y0, x1, y1):
                copies = 2 if rng.random() < dup_rate else 1
                for _ in range(copies):
                    local = part - (x0, y0) + rng.normal(0, 0.5, part.shape)
                    flags = st.cut_flags(local, x0, y0, chip, chip, width, height)
                    frags.append(st.Fragment(local + (x0, y0), cid, float(rng.uniform(0.5, 0.99)),
                                             chip_idx=ci, cut_ends=flags))
    return frags


# ------------------------------------------------- through the converter

CRS = "EPSG:32632"
ORIGIN = (500000.0, 4650000.0)  # world position of a raster's top-left corner, 1 m pixels
LINE_CLASSES = ("road", "railway")


def curving_line(rng, size, step=8.0):
    """A road or rail of 300 to 800 pixels, turning a little at every vertex, from a random point."""
    n = int(rng.uniform(300, 800) / step)
    heading = rng.uniform(0, 2 * math.pi) + np.cumsum(rng.normal(0, math.radians(6), n))
    steps = step * np.stack([np.cos(heading), np.sin(heading)], axis=1)
    start = rng.uniform(0.1 * size, 0.9 * size, 2)
    return start + np.vstack([[0.0, 0.0], np.cumsum(steps, axis=0)])


def write_scene(folder, size, lines):
    """A GeoTIFF (UTM, 1 m pixels) and a GeoJSON in EPSG:4326 of (label, pixel vertices) lines."""
    import rasterio
    from pyproj import Transformer
    from rasterio.transform import from_origin

    transform = from_origin(*ORIGIN, 1.0, 1.0)
    to_lonlat = Transformer.from_crs(CRS, "EPSG:4326", always_xy=True)
    features = []
    for label, px in lines:
        x, y = transform * (px[:, 0], px[:, 1])
        lon, lat = to_lonlat.transform(x, y)
        features.append({"type": "Feature", "properties": {"class": label},
                         "geometry": {"type": "LineString", "coordinates": np.column_stack([lon, lat]).tolist()}})
    folder.mkdir(parents=True, exist_ok=True)
    tif, vectors = folder / "scene.tif", folder / "lines.geojson"
    with rasterio.open(tif, "w", driver="GTiff", width=size, height=size, count=3, dtype="uint8", crs=CRS,
                       transform=transform) as ds:
        ds.write(np.full((3, size, size), 90, np.uint8))
    vectors.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    return tif, vectors


def converted_scene(folder, size, lines, chip=128, overlap=32):
    """(fragments, true lines): the tiled conversion's chip annotations as perfect detections in raster
    pixels (score 1.0, cut ends by cut_flags' default), and the untiled conversion's lines as
    (points, category_id)."""
    import warnings
    from ostrel_trazel.data.converters.geojson import GeoConvertOptions, convert_geo

    tif, vectors = write_scene(folder, size, lines)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        tiled = convert_geo(vectors, "lines", folder / "tiled", raster=tif,
                            opts=GeoConvertOptions(tile=True, chip=chip, overlap=overlap, stretch="none"))
        whole = convert_geo(vectors, "lines", folder / "whole", raster=tif, opts=GeoConvertOptions(stretch="none"))
    frags = []
    for k, image in enumerate(tiled.doc.images):
        x0, y0 = image.parent["x0"], image.parent["y0"]
        for ann in tiled.doc.annotations_of(image.id):
            cut = st.cut_flags(ann.points, x0, y0, image.width, image.height, size, size)
            frags.append(st.Fragment(ann.points + (x0, y0), ann.category_id, 1.0, k, cut))
    return frags, [(a.points, a.category_id) for a in whole.doc.annotations]


def random_converted_scene(folder, size, n_lines, seed):
    rng = np.random.default_rng(seed)
    lines = [(LINE_CLASSES[int(rng.integers(0, 2))], curving_line(rng, size)) for _ in range(n_lines)]
    return converted_scene(folder, size, lines)


def corner_centres(size, chip, overlap):
    """Centres, along one axis, of the bands where neighbouring chips of the tiling overlap."""
    from ostrel_trazel.data.tiling import make_grid

    origins = sorted({x0 for x0, _ in make_grid(size, size, chip, overlap)})
    return np.array([(b + a + chip) / 2 for a, b in zip(origins, origins[1:])])


def catmull_rom(way, step):
    """A smooth curve through the waypoints, a vertex about every step pixels."""
    padded = np.vstack([2 * way[0] - way[1], way, 2 * way[-1] - way[-2]])
    out = [way[:1]]
    for p0, p1, p2, p3 in zip(padded, padded[1:], padded[2:], padded[3:]):
        t = np.linspace(0, 1, max(2, int(np.linalg.norm(p2 - p1) / step) + 1))[1:, None]
        out.append(0.5 * ((2 * p1) + (p2 - p0) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t ** 2
                          + (3 * p1 - p0 - 3 * p2 + p3) * t ** 3))
    return np.vstack(out)


def corner_lines(rng, size, chip, overlap, n_lines, step=8.0):
    """(label, pixel vertices) of n_lines roads and rails, each curving through 3 to 9 squares where four
    chips overlap (at a random point of each), one or two squares apart and turning by at most 60
    degrees at each; no two lines run between the same two squares."""
    centres = corner_centres(size, chip, overlap)
    k = len(centres)
    moves = [(dx, dy) for dx in range(-2, 3) for dy in range(-2, 3) if (dx, dy) != (0, 0)]
    used, lines = set(), []
    while len(lines) < n_lines:
        way = [tuple(int(v) for v in rng.integers(0, k, 2))]
        heading = None
        for _ in range(int(rng.integers(2, 9))):
            options = []
            for dx, dy in moves:
                nxt = (way[-1][0] + dx, way[-1][1] + dy)
                edge = frozenset((way[-1], nxt))
                turn = 0.0 if heading is None else abs(math.remainder(math.atan2(dy, dx) - heading, 2 * math.pi))
                if 0 <= nxt[0] < k and 0 <= nxt[1] < k and nxt not in way and edge not in used \
                        and turn <= math.radians(60):
                    options.append((nxt, math.atan2(dy, dx)))
            if not options:
                break
            nxt, heading = options[int(rng.integers(0, len(options)))]
            way.append(nxt)
        if len(way) < 3:
            continue
        used.update(frozenset(e) for e in zip(way, way[1:]))
        points = centres[np.array(way)] + rng.uniform(-overlap / 2, overlap / 2, (len(way), 2))
        lines.append((LINE_CLASSES[int(rng.integers(0, 2))], catmull_rom(points, step)))
    return lines


def back_steps(line, truth, tol=0.5):
    """Whether line, read along the true line, steps back by more than tol pixels anywhere: the arc
    position on the truth of one of its vertices lies that far behind the farthest one before it."""
    a, b = truth[:-1], truth[1:]
    seg = b - a
    seg_len2 = np.maximum((seg ** 2).sum(1), 1e-12)
    t = np.clip(((line[:, None, :] - a) * seg).sum(2) / seg_len2, 0, 1)
    dist = np.linalg.norm(a + t[..., None] * seg - line[:, None, :], axis=2)
    k = dist.argmin(1)
    cum = np.concatenate([[0.0], np.cumsum(np.sqrt(seg_len2))])
    pos = cum[k] + t[np.arange(len(line)), k] * np.sqrt(seg_len2[k])
    if pos[-1] < pos[0]:
        pos = pos[::-1]
    return bool((pos < np.maximum.accumulate(pos) - tol).any())


def whole_and_single(records, truth, tol=2.0, end_tol=8.0):
    """How many true lines come back whole and single, out of how many: exactly one stitched line
    of their class lies along them (half of it within tol pixels), and it covers them end to end
    (95 % of the true line within tol, each end within end_tol of a true end: duplicate
    suppression may drop a piece that reaches less than its tolerance, 8 px, beyond another)."""
    whole = 0
    for points, cid in truth:
        along = [r["points"] for r in records
                 if r["category_id"] == cid and g.coverage(r["points"], points, tol) >= 0.5]
        if len(along) != 1:
            continue
        line = along[0]
        ends = min(np.linalg.norm(line[[0, -1]] - points[[0, -1]], axis=1).max(),
                   np.linalg.norm(line[[-1, 0]] - points[[0, -1]], axis=1).max())
        whole += bool(g.coverage(points, line, tol) >= 0.95 and ends <= end_tol)
    return whole, len(truth)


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


PROBE_SAMPLES = 64


def probe_spacing(params):
    """The spacing beyond 63 of which a line is probed on its segments: half the duplicate tolerance."""
    return params.dedup_chamfer / 2


def probed_exactly(line, spacing):
    """Whether a probe finds the nearest point of line's segments (n = 0) in place of 64 samples:
    for a line longer than 63 spacings; never for a spacing that is not positive, the first pass's 0
    included."""
    return spacing > 0 and g.arc_length(line) / spacing > PROBE_SAMPLES - 1


def nearest(p, line, spacing):
    return st._nearest_on_polyline(p, line, 0 if probed_exactly(line, spacing) else PROBE_SAMPLES)


def reference_continuation(a_fwd, b_fwd, params, spacing):
    """_continuation with the probe of b_fwd at the given spacing."""
    p = a_fwd[-1]
    d, s, inside = nearest(p, b_fwd, spacing)
    if inside:
        if d > params.dedup_chamfer:
            return None
        dist = d
    else:
        gap = float(np.linalg.norm(p - b_fwd[0]))
        if gap > params.join_dist or d > params.join_dist:
            return None
        dist, s = gap, 0.0
    da = st._travel_direction_at_end(a_fwd, params.tangent_len)
    db = st._travel_direction_at(b_fwd, s, params.tangent_len)
    angle = math.degrees(math.acos(max(-1.0, min(1.0, float(da[0] * db[0] + da[1] * db[1])))))
    return None if angle > params.join_angle_deg else (dist, angle)


def lies_along(fi, fj, params, spacing):
    """Whether fi lies along fj: the same class, at least dedup_cover of fi within dedup_chamfer of fj,
    and both of fi's ends within it (probed at the given spacing)."""
    tol = params.dedup_chamfer
    return (fj.category_id == fi.category_id
            and g.coverage(fi.points, fj.points, tol) >= params.dedup_cover
            and nearest(fi.points[0], fj.points, spacing)[0] <= tol
            and nearest(fi.points[-1], fj.points, spacing)[0] <= tol)


def descending(value):
    """A sort key that puts larger values first and NaN after every number."""
    return (math.isnan(value), -value if not math.isnan(value) else 0.0)


def reference_dedup(frags, params, spacing=0.0):
    """dedup_fragments, with the end probes at the given spacing (0: the first pass's 64 samples): in
    priority order, a fragment goes when it lies along a kept one, unless that one also lies along it
    and is the shorter; otherwise it is kept, and every such shorter one goes, as does every kept one
    with a higher rounded score (a number above NaN) that lies along it."""
    n = len(frags)
    lengths = [g.arc_length(f.points) for f in frags]
    order = sorted(range(n), key=lambda i: (descending(priority(frags[i])), descending(lengths[i])))
    boxes = np.array([g.bbox(f.points) for f in frags], dtype=float).reshape(n, 4)
    kept = []
    for i in order:
        fi = frags[i]
        near = [kept[k] for k in np.flatnonzero(_overlap_many(boxes[i], boxes[kept], params.dedup_chamfer))]
        under = [j for j in near if lies_along(fi, frags[j], params, spacing)]
        shorter = {j for j in under if lengths[i] > lengths[j] and lies_along(frags[j], fi, params, spacing)}
        if len(shorter) < len(under):
            continue
        gone = shorter | {j for j in near if descending(priority(frags[j])) < descending(priority(fi))
                          and lies_along(frags[j], fi, params, spacing)}
        kept = [j for j in kept if j not in gone] + [i]
    return [frags[i] for i in sorted(kept)]


def reference_join_candidates(frags, params, spacing=0.0):
    """_join_candidates, with the probes at the given spacing (0: the first pass's 64 samples)."""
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
            r1 = reference_continuation(i_fwd, j_fwd, params, spacing)
            if r1 is None:
                continue
            r2 = reference_continuation(j_fwd[::-1], i_fwd[::-1], params, spacing)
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


def reference_merge(frags, chain, spacing):
    """(merged line, score sum, weight sum) of a chain, each piece projected onto the line so far
    with the probe that spacing gives it."""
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
        s = nearest(pts[0], merged, spacing)[1]
        if s < g.arc_length(merged) - 1e-6:
            merged = st._cut_at(merged, s)
        merged = g.dedupe(np.vstack([merged, pts]))
    return merged, score_acc, total_len


def reference_pass(work, params, first):
    """One pass over every pair: duplicates, joins, chains; the merged lines, and whether any two
    pieces joined. The first pass probes with 64 samples, later passes long lines on their
    segments; merges always do."""
    spacing = probe_spacing(params)
    probes = 0.0 if first else spacing
    work = reference_dedup(work, params, probes)
    partner = {}
    for _, i, end_i, j, end_j in reference_join_candidates(work, params, probes):
        if (i, end_i) in partner or (j, end_j) in partner:
            continue
        partner[(i, end_i)] = (j, end_j)
        partner[(j, end_j)] = (i, end_i)
    lines = []
    for chain in reference_walk(len(work), partner):
        merged, score_acc, total_len = reference_merge(work, chain, spacing)
        (fi, frev), (li, lrev) = chain[0], chain[-1]
        first = work[fi].cut_ends[1] if frev else work[fi].cut_ends[0]
        last = work[li].cut_ends[0] if lrev else work[li].cut_ends[1]
        rank = priority(work[fi]) if len(chain) == 1 else round(score_acc / max(total_len, 1e-6), 3)
        lines.append(MergedLine(merged, work[fi].category_id, (first, last), rank, score_acc, total_len))
    return lines, len(lines) < len(work)


def reference_stitch(fragments, params=None, labelspace=None, straighten_2pt=True, max_passes=None):
    """The stitcher's passes until one joins nothing (or max_passes), then the records."""
    params = params or st.StitchParams()
    work = [f for f in fragments if len(f.points) > 1]
    if not work:
        return []
    if not params.enabled:
        return [st._result(f.points, f.category_id, f.score, f.cut_ends, params, labelspace, straighten_2pt)
                for f in work]
    passes = 0
    while True:
        lines, joined = reference_pass(work, params, passes == 0)
        passes += 1
        if not joined or passes == max_passes:
            break
        work = lines
    return [st._result(m.points, m.category_id, m.score, m.cut_ends, params, labelspace, straighten_2pt)
            for m in lines]


def same_records(a, b):
    return len(a) == len(b) and all(
        x["category_id"] == y["category_id"] and x["score"] == y["score"] and x["cut_ends"] == y["cut_ends"]
        and np.array_equal(x["points"], y["points"]) for x, y in zip(a, b))


# ------------------------------------------------------------- baseline

BASELINE = "a833fa9"  # the last commit whose stitch ran one pass of matching
EARLIER = "83dcf30"  # the last commit whose stitch probed every line with 64 samples


def baseline_stitch(commit=BASELINE):
    """The stitch module of commit (the single-pass baseline by default), loaded beside this
    checkout's under another name."""
    return baseline_module(commit, "ostrel_trazel.infer.stitch")


def interleaved_times(modules, scenes, rounds):
    """best[k][i]: the best time of modules[k].stitch on scenes[i]. Every round calls each module
    on each scene once, so that every build and size sees the same spread of machine load."""
    best = [[float("inf")] * len(scenes) for _ in modules]
    for _ in range(rounds):
        for i, frags in enumerate(scenes):
            for k, module in enumerate(modules):
                best[k][i] = min(best[k][i], best_time(lambda: module.stitch(frags), 1))
    return best


# ------------------------------------------------------------- benchmark

# Lines and image area relative to 4096 x 4096: about 1,000, 3,400 and 10,000 fragments (more of the
# lines of a small image leave it, so the lines grow a little slower than the area).
SIZES = [(175, 1.0), (477, math.sqrt(10)), (1300, 10.0)]
CONVERTED = [(464, 20), (384, 20)]  # raster side, scenes
LINES_PER_SCENE = 8
ROUNDS = 11  # calls of each build on each scene
CORNER_SCENES, CORNER_SIDE, CORNER_CHIP, CORNER_OVERLAP = 12, 1536, 256, 64
CORNER_LINES = (20, 40)
# Scenes of lines no longer than 63 of the long lines' sample spacings, on which this build must
# give what EARLIER gave, bit for bit: (scenes, parameter variants).
SHORT_SCENES = 150
SHORT_VARIANTS = [{}, {"dedup_chamfer": 12.0, "dedup_cover": 0.5, "join_dist": 40.0}, {"dp_eps": 0.0}]


def fitted_exponent(sizes, times):
    return float(np.polyfit(np.log(sizes), np.log(times), 1)[0])


def converted_scenes():
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        seed = 0
        for side, count in CONVERTED:
            for _ in range(count):
                folder = pathlib.Path(tmp) / str(seed)
                frags, truth = random_converted_scene(folder, side, LINES_PER_SCENE, seed)
                out.append((frags, truth))
                seed += 1
    return out


def whole_count(module, converted):
    """(whole and single, true lines) over the converted scenes with module's stitch."""
    counts = [whole_and_single(module.stitch(frags), truth) for frags, truth in converted]
    return sum(w for w, _ in counts), sum(n for _, n in counts)


def corner_scenes():
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        for seed in range(CORNER_SCENES):
            rng = np.random.default_rng(1000 + seed)
            n_lines = int(rng.integers(CORNER_LINES[0], CORNER_LINES[1] + 1))
            lines = corner_lines(rng, CORNER_SIDE, CORNER_CHIP, CORNER_OVERLAP, n_lines)
            out.append(converted_scene(pathlib.Path(tmp) / str(seed), CORNER_SIDE, lines, chip=CORNER_CHIP,
                                       overlap=CORNER_OVERLAP))
    return out


def corner_counts(module, scenes):
    """(whole and single, with a second copy, with a back-step, true lines) with module's stitch."""
    whole = copies = stepping = total = 0
    for frags, truth in scenes:
        records = module.stitch(frags)
        whole += whole_and_single(records, truth)[0]
        total += len(truth)
        for points, cid in truth:
            along = [r["points"] for r in records
                     if r["category_id"] == cid and g.coverage(r["points"], points, 2.0) >= 0.5]
            copies += len(along) > 1
            stepping += any(back_steps(line, points) for line in along)
    return whole, copies, stepping, total


def short_line_differences(earlier):
    """(stitch calls compared, calls left out, how many differ from earlier's records): random scenes
    of lines of 100 to 230 px in chips of 96 px overlapping by 24, each with every parameter variant.
    Every piece is scored alike: with scores that differ, a better copy lying along a longer piece
    now goes as well. A call is left out when a line either build stitched is longer than 63 sample
    spacings (two lines of a class joined end to end), since such a line is probed more finely."""
    differ = runs = left_out = 0
    for seed in range(SHORT_SCENES):
        frags = make_scene(12, 480, 480, seed=seed, n_classes=2, dup_rate=0.3, chip=96, overlap=24,
                           length=(100, 230))
        frags = rescored(frags, [1.0] * len(frags))
        for variant in SHORT_VARIANTS:
            params = st.StitchParams(**variant)
            ours, theirs = st.stitch(frags, params), earlier.stitch(frags, params)
            limit = (PROBE_SAMPLES - 1) * probe_spacing(params)
            if any(g.arc_length(r["points"]) > limit for r in ours + theirs):
                left_out += 1
                continue
            runs += 1
            differ += not same_records(ours, theirs)
    return runs, left_out, differ


# ---------------------------------------------------- scored detections

TODAY = "76a4066"  # the last commit whose duplicate suppression dropped only the lower-priority piece, and whose later probes sampled long lines
# The commit whose probes are this build's and whose duplicate suppression dropped only the
# lower-priority piece: equal scores must give its records bit for bit.
ONE_WAY = "4634fd8"
# The last commit whose duplicate suppression kept the better scored of two pieces lying along each
# other, whatever their lengths: drawn scores must leave no fewer lines whole than it did, equal
# scores its records bit for bit.
SCORE_WINS = "e56c598"
DRAWN_SCORES, SCORE_SEED = (0.6, 0.99), 26
# Beside CONVERTED and the corner scenes: (raster side, scenes, chip, overlap).
SCORED_EXTRA = [(768, 20, 192, 48)]


def rescored(frags, scores):
    """Copies of frags with the given scores."""
    return [st.Fragment(f.points, f.category_id, float(s), f.chip_idx, f.cut_ends, f.meta)
            for f, s in zip(frags, scores)]


def drawn(scenes, seed=SCORE_SEED):
    """The (fragments, truth) scenes with every piece's score drawn from DRAWN_SCORES."""
    rng = np.random.default_rng(seed)
    return [(rescored(frags, rng.uniform(*DRAWN_SCORES, len(frags))), truth) for frags, truth in scenes]


def extra_converted_scenes():
    """(label, scenes) of the SCORED_EXTRA sizes, LINES_PER_SCENE roads and rails each."""
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        for side, count, chip, overlap in SCORED_EXTRA:
            scenes = []
            for k in range(count):
                rng = np.random.default_rng(5000 + k)
                lines = [(LINE_CLASSES[int(rng.integers(0, 2))], curving_line(rng, side))
                         for _ in range(LINES_PER_SCENE)]
                scenes.append(converted_scene(pathlib.Path(tmp) / f"{side}-{k}", side, lines, chip, overlap))
            out.append((f"{count} scenes of {side}², chips {chip}/{overlap}", scenes))
    return out


def whole_line_sets(converted, corners):
    """(label, scenes) of every raster and chip size of the whole-line scenes."""
    sets, start = [], 0
    for side, count in CONVERTED:
        sets.append((f"{count} scenes of {side}², chips 128/32", converted[start:start + count]))
        start += count
    sets.append((f"{CORNER_SCENES} scenes of {CORNER_SIDE}², chips {CORNER_CHIP}/{CORNER_OVERLAP}", corners))
    return sets + extra_converted_scenes()


def short_with_a_cut(records, truth, tol=2.0):
    """How many records come back short with a false cut flag: an end flagged cut lies off both ends
    (by more than 1e-6 px) of every true line of its class that half the record lies along (within
    tol). A true line ends where it ends or at the image border, neither of which is a cut; one
    ending at a chip border is flagged there, and is not short."""
    short = 0
    for r in records:
        ends = [pts[[0, -1]] for pts, cid in truth
                if cid == r["category_id"] and g.coverage(r["points"], pts, tol) >= 0.5]
        flagged = [r["points"][k] for k, cut in zip((0, -1), r["cut_ends"]) if cut]
        short += bool(ends) and any(min(np.linalg.norm(e - p, axis=1).min() for e in ends) > 1e-6 for p in flagged)
    return short


def scored_row(module, scenes):
    whole, copies, _, total = corner_counts(module, scenes)
    records = [(module.stitch(frags), truth) for frags, truth in scenes]
    extra = sum(len(recs) - len(truth) for recs, truth in records)
    short = sum(short_with_a_cut(recs, truth) for recs, truth in records)
    return (f"{whole:4d} of {total} ({whole / total:6.1%}), {copies:3d} copied, {extra:+4d} lines, "
            f"{short:3d} short with a cut"), whole / total


def scored_whole_lines(builds, same_as, sets):
    """Whole and single lines of every scene set with equal scores and with drawn ones, each of builds
    ((label, module), this build last); True when every drawn figure of this build reaches 98 % and
    SCORE_WINS's, and every equal-score record is the same as each of same_as's ((commit, module))."""
    print(f"\nperfect chip detections with equal scores (1.0) and with scores drawn per piece from "
          f"{DRAWN_SCORES[0]}-{DRAWN_SCORES[1]} (seed {SCORE_SEED}): true lines whole and single, true lines "
          f"with a second copy, records beyond the true lines, records short of a true end with a cut flag there")
    print(f"  {'scenes':<32} {'scores':<6} build")
    met = True
    for label, scenes in sets:
        for scoring, scored in (("equal", scenes), ("drawn", drawn(scenes))):
            shares = {}
            for k, (name, module) in enumerate(builds):
                row, shares[name] = scored_row(module, scored)
                print(f"  {label if k == 0 else '':<32} {scoring if k == 0 else '':<6} {name:<11} {row}")
            share = shares[builds[-1][0]]
            met &= scoring == "equal" or (share >= 0.98 and share >= shares[SCORE_WINS])
        for commit, module in same_as:
            same = all(same_records(st.stitch(frags), module.stitch(frags)) for frags, _ in scenes)
            print(f"  {'':<32} equal-score records the same as {commit}'s: {'yes' if same else 'NO'}")
            met &= same
    print(f"  target with drawn scores at least 98 % and no lower than {SCORE_WINS}'s at every size, equal "
          f"scores unchanged: {'met' if met else 'NOT met'}")
    return met


def equal_score_differences(modules, scenes):
    """(stitch calls, how many differ from each of modules' records) on the speed scenes, every piece
    scored alike (1.0, then 0.7), with every parameter variant of the short-line scenes."""
    differ, runs = [0] * len(modules), 0
    for frags in scenes:
        for score in (1.0, 0.7):
            alike = rescored(frags, [score] * len(frags))
            for variant in SHORT_VARIANTS:
                params = st.StitchParams(**variant)
                runs += 1
                ours = st.stitch(alike, params)
                for k, module in enumerate(modules):
                    differ[k] += not same_records(ours, module.stitch(alike, params))
    return runs, differ


# ------------------------------------------------- cost of a small dedup_chamfer

TOLERANCES = [8.0, 1.0, 0.1, 1e-6]  # dedup_chamfer, the default first
TOLERANCE_BUILDS = [("this build", None), (TODAY, TODAY), (EARLIER, EARLIER)]
TOLERANCE_ROUNDS = 3  # subprocess runs of each build on each case
TOLERANCE_REPEAT = 3  # calls per run, the fastest counts
SLOW_CALL = 5.0  # seconds: a build whose call takes longer runs its case once
DEFAULT_ROUNDS = 11  # in-process calls of this build and TODAY's at the default tolerance


def cut_lines_scene(n_lines=1000, seed=0):
    """n_lines straight lines of 1,000 px across, each cut in two pieces that face each other 20 px
    apart across their cut ends."""
    rng, frags = np.random.default_rng(seed), []
    for _ in range(n_lines):
        line = np.column_stack([np.linspace(0, 1000, 51), np.linspace(*rng.uniform(0, 1000, 2), 51)])
        frags += [st.Fragment(line[:26], 1, 0.5, cut_ends=(False, True)),
                  st.Fragment(line[26:], 1, 0.5, cut_ends=(True, False))]
    return frags


TOLERANCE_SCENES = {
    "2,000 pieces of 1,000 cut lines": cut_lines_scene,
    "dense 8192² scene": lambda: make_scene(1560, 8192, 8192, seed=0),
}


def stitch_module(commit):
    return st if commit is None else baseline_stitch(commit)


def _status_kib(key):
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith(key + ":"):
                return int(row.split()[1])
    raise RuntimeError(f"no {key} in /proc/self/status")


def measure_case(commit, scene, tol, repeat):
    """(best seconds, peak MiB) of commit's stitch (None: this build) on the named scene at
    dedup_chamfer tol, in this process: the peak is how far the resident set rises above where it
    stood before the first call (its high-water mark reset through /proc/self/clear_refs), and the
    later calls only time."""
    import gc

    module, frags = stitch_module(commit), TOLERANCE_SCENES[scene]()
    params = st.StitchParams(dedup_chamfer=tol)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _status_kib("VmRSS")
    t0 = time.perf_counter()
    module.stitch(frags, params)
    best = time.perf_counter() - t0
    peak = (_status_kib("VmHWM") - before) / 1024
    for _ in range(repeat - 1 if best < SLOW_CALL else 0):
        best = min(best, best_time(lambda: module.stitch(frags, params), 1))
    return best, peak


def case_in_subprocess(commit, scene, tol, repeat):
    """measure_case in a new interpreter, so that what one build's call left in the heap hides
    nothing of another's peak."""
    import os
    import subprocess
    import sys

    root = pathlib.Path(__file__).resolve().parent.parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root), os.environ.get("PYTHONPATH", "")]))
    args = [sys.executable, "-m", "bench.stitch", "--case", json.dumps([commit, scene, tol, repeat])]
    out = subprocess.run(args, cwd=root, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def tolerance_table():
    """{(scene, tol, label): (best seconds, largest peak MiB)} over TOLERANCE_ROUNDS rounds, the
    builds in a rotated order each round; a build slower than SLOW_CALL on a case runs it once."""
    results, slow = {}, set()
    for r in range(TOLERANCE_ROUNDS):
        for scene in TOLERANCE_SCENES:
            for tol in TOLERANCES:
                k = r % len(TOLERANCE_BUILDS)
                for label, commit in TOLERANCE_BUILDS[k:] + TOLERANCE_BUILDS[:k]:
                    key = (scene, tol, label)
                    if key in slow:
                        continue
                    t, mib = case_in_subprocess(commit, scene, tol, TOLERANCE_REPEAT)
                    old = results.get(key, (float("inf"), 0.0))
                    results[key] = (min(old[0], t), max(old[1], mib))
                    if t >= SLOW_CALL:
                        slow.add(key)
    return results


def smallest_tolerance_ratios(rounds=200):
    """{label: time at dedup_chamfer 1e-6 over time at the default} of each build on two pieces of one
    cut line, the smallest scene on which TODAY's small tolerance costs more than the default."""
    frags = cut_lines_scene(1)
    modules = [(label, stitch_module(commit)) for label, commit in TOLERANCE_BUILDS]
    calls = [(label, m, st.StitchParams(dedup_chamfer=tol)) for label, m in modules for tol in (8.0, 1e-6)]
    best = {}
    for _ in range(rounds):
        for label, m, params in calls:
            key = (label, params.dedup_chamfer)
            best[key] = min(best.get(key, float("inf")), best_time(lambda: m.stitch(frags, params), 1))
    return {label: best[(label, 1e-6)] / best[(label, 8.0)] for label, _ in modules}


def report_tolerances():
    """The cost of a small dedup_chamfer: time and peak memory of the three builds at four
    tolerances on the cut lines and a dense scene, the goals for this build (every tolerance
    within 2x of its default's time and 100 MiB of its default's peak), and this build's time at
    the default beside TODAY's."""
    table = tolerance_table()
    labels = [label for label, _ in TOLERANCE_BUILDS]
    print("\ncost of a small dedup_chamfer: best time of a stitch call (s) and how far it raises the resident set "
          "(MiB), each build in its own interpreter")
    print(f"{'scene':<34}{'tolerance':>10}" + "".join(f"{label:>22}" for label in labels) + "   this build / its default")
    met = True
    for scene in TOLERANCE_SCENES:
        t_def, m_def = table[(scene, TOLERANCES[0], labels[0])]
        for tol in TOLERANCES:
            cells = "".join(f"{table[(scene, tol, label)][0]:11.3f} {table[(scene, tol, label)][1]:7.1f} MiB"
                            for label in labels)
            t, mib = table[(scene, tol, labels[0])]
            met &= t <= 2 * t_def and mib <= m_def + 100
            print(f"{scene:<34}{tol:>10g}{cells}   {t / t_def:5.2f}x, {mib - m_def:+7.1f} MiB")
    print(f"  goal, every tolerance within 2x of the default's time and 100 MiB of its peak: "
          f"{'met' if met else 'NOT met'}")

    ratios = smallest_tolerance_ratios()
    print("  two pieces of one cut line, time at dedup_chamfer 1e-6 over the default's: "
          + ", ".join(f"{label} {ratio:.2f}x" for label, ratio in ratios.items()))

    scenes = [TOLERANCE_SCENES[name]() for name in TOLERANCE_SCENES]
    t_today, t_new = interleaved_times([baseline_stitch(TODAY), st], scenes, DEFAULT_ROUNDS)
    print(f"  at the default, best of {DEFAULT_ROUNDS} in one interpreter: "
          + "; ".join(f"{name}: {TODAY} {a * 1e3:.1f} ms, this build {b * 1e3:.1f} ms ({b / a:.2f}x)"
                      for name, a, b in zip(TOLERANCE_SCENES, t_today, t_new)))
    slowest = max(b / a for a, b in zip(t_today, t_new))
    print(f"  goal, no slower than {TODAY} at the default: {'met' if slowest <= 1.0 else 'NOT met'} "
          f"(slowest ratio {slowest:.2f})")


def times_beside(baselines, scenes):
    """Best times of each baseline's stitch ((commit, module, largest ratio allowed)) and this one on
    the speed scenes (scores as drawn there), in alternating rounds; the slowest ratio beside each."""
    times = interleaved_times([module for _, module, _ in baselines] + [st], scenes, ROUNDS)
    print(f"\n{'fragments':>10}" + "".join(f"{commit + ' (ms)':>14}" for commit, _, _ in baselines)
          + f"{'this (ms)':>14}" + "".join(f"{'/ ' + commit:>11}" for commit, _, _ in baselines))
    for i, frags in enumerate(scenes):
        print(f"{len(frags):10d}" + "".join(f"{t[i] * 1e3:14.1f}" for t in times)
              + "".join(f"{times[-1][i] / t[i]:11.2f}" for t in times[:-1]))
    worst = [max(b / a for a, b in zip(t, times[-1])) for t in times[:-1]]
    for (commit, _, target), ratio in zip(baselines, worst):
        print(f"slowest ratio beside {commit} {ratio:.2f} (target at most {target}): "
              f"{'met' if ratio <= target else 'NOT met'}")
    return worst


def scored_detections(converted, corners, scenes):
    """Duplicate suppression both ways: whole lines with drawn scores beside TODAY's and SCORE_WINS's,
    equal scores bit for bit as ONE_WAY's and SCORE_WINS's, and the time beside TODAY's and
    SCORE_WINS's."""
    today, one_way, score_wins = baseline_stitch(TODAY), baseline_stitch(ONE_WAY), baseline_stitch(SCORE_WINS)
    builds = [(TODAY, today), (SCORE_WINS, score_wins), ("this build", st)]
    same_as = [(ONE_WAY, one_way), (SCORE_WINS, score_wins)]
    met = scored_whole_lines(builds, same_as, whole_line_sets(converted, corners))
    calls, differ = equal_score_differences([module for _, module in same_as], scenes)
    for (commit, _), n in zip(same_as, differ):
        print(f"\nequal scores on the speed scenes: {calls} stitch calls, {n} differing from "
              f"{commit}'s records: {'none, as required' if n == 0 else 'NOT the same'}")
    times_beside([(TODAY, today, 1.1), (SCORE_WINS, score_wins, 1.05)], scenes)
    if any(differ) or not met:
        raise SystemExit("duplicate suppression with scores misses its targets")


def main():
    converted = converted_scenes()
    scenes = [make_scene(n_lines, int(4096 * math.sqrt(area)), int(4096 * math.sqrt(area)), seed=1)
              for n_lines, area in SIZES]
    for (n_lines, area), frags in list(zip(SIZES, scenes))[:2]:
        t0 = time.perf_counter()
        same = same_records(st.stitch(frags), reference_stitch(frags))
        print(f"{n_lines:5d} lines, {len(frags):6d} fragments: the same records as the passes over every pair in "
              f"Python ({time.perf_counter() - t0:.1f} s): {'yes' if same else 'NO'}")
        if not same:
            raise SystemExit("stitch differs from the unpruned walk")
    old_stitch = baseline_stitch()
    t_old, t_new = interleaved_times([old_stitch, st], scenes, ROUNDS)
    n_frags = [len(f) for f in scenes]
    print(f"\n{'fragments':>10} {'one pass (ms)':>14} {'repeated (ms)':>14} {'ratio':>6}")
    for n, a, b in zip(n_frags, t_old, t_new):
        print(f"{n:10d} {a * 1e3:14.1f} {b * 1e3:14.1f} {b / a:6.2f}")
    worst = max(b / a for a, b in zip(t_old, t_new))
    e_old, e_new = fitted_exponent(n_frags, t_old), fitted_exponent(n_frags, t_new)
    print(f"fitted growth exponent: one pass {e_old:.2f}, repeated {e_new:.2f} (target at most 1.1): "
          f"{'met' if e_new <= 1.1 else 'NOT met'}; slowest ratio {worst:.2f} (target at most 1.5): "
          f"{'met' if worst <= 1.5 else 'NOT met'}")
    n_scenes = sum(count for _, count in CONVERTED)
    print(f"\nperfect chip detections of {n_scenes} random scenes through the tiled converter "
          f"({' and '.join(f'{side}²' for side, _ in CONVERTED)}, chips 128 px overlapping by 32, "
          f"{LINES_PER_SCENE} roads and rails each): true lines that come back whole and single")
    for label, module in (("one pass", old_stitch), ("repeated", st)):
        whole, total = whole_count(module, converted)
        print(f"  {label:<9} {whole:4d} of {total} ({whole / total:.1%})")
    print(f"  target at least 99.4 % (as printed): {'met' if round(100 * whole / total, 1) >= 99.4 else 'NOT met'}")

    earlier = baseline_stitch(EARLIER)
    corners = corner_scenes()
    print(f"\nperfect chip detections of {CORNER_SCENES} scenes of {CORNER_SIDE}² through the tiled converter "
          f"(chips {CORNER_CHIP} px overlapping by {CORNER_OVERLAP}, {CORNER_LINES[0]} to {CORNER_LINES[1]} "
          f"roads and rails each through squares where four chips overlap): true lines that come back "
          f"whole and single, that have a second copy, that a line along them steps back on")
    today = baseline_stitch(TODAY)
    for label, module in (("one pass", old_stitch), ("64 samples", earlier), ("fine", today), ("exact", st)):
        whole, copies, stepping, total = corner_counts(module, corners)
        print(f"  {label:<10} {whole:4d} of {total} ({whole / total:.1%}), {copies:3d} copied, {stepping:3d} stepping back")
    print(f"  target at least 99.7 %, no second copy and none stepping back: "
          f"{'met' if whole / total >= 0.997 and copies == 0 and stepping == 0 else 'NOT met'}")

    for commit, module in ((EARLIER, earlier), (TODAY, today)):
        runs, left_out, differ = short_line_differences(module)
        print(f"\nlines no longer than 63 sample spacings: {runs} stitch calls on random scenes ({left_out} left out "
              f"with a longer stitched line), {differ} differing from {commit}'s records: "
              f"{'none, as required' if differ == 0 else 'NOT the same'}")
        if differ:
            raise SystemExit(f"stitch differs from {commit}'s on short lines")

    report_tolerances()

    scored_detections(converted, corners, scenes)


if __name__ == "__main__":
    import sys

    if sys.argv[1:2] == ["--case"]:
        print(json.dumps(measure_case(*json.loads(sys.argv[2]))))
    else:
        main()
