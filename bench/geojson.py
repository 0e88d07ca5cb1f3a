"""Speed of the vector converter on a synthetic scene, untiled and tiled.

A 4096 x 4096 three-band GeoTIFF with 2,000 random polylines of about 300
pixels in a GeoJSON in the raster's CRS. Times `convert_geo` whole (one PNG
copy) and tiled (256-pixel JPEG chips overlapping by 32, empty chips kept at
the default rate), each against a straightforward Python conversion built
from the same package functions: per-feature Shapely parsing and pixel
mapping, a NumPy box test of every line against every chip, and pictures
encoded by cv2 and written through a temporary file and one rename, as the
converter writes them.
Prints the best of three interleaved runs of each, the ratio baseline / module, and checks that both make the
same number of annotations.
"""
import json
import math
import os
import tempfile
import time
import warnings
from pathlib import Path

import cv2
import numpy as np
import rasterio
from rasterio.transform import from_origin
from shapely.geometry import shape

from ostrel_trazel import geometry as g
from ostrel_trazel.data import geo, tiling
from ostrel_trazel.data.converters import geojson as gj
from ostrel_trazel.labelspace import LabelSpace

SIZE = 4096
N_LINES = 2000
CHIP, OVERLAP = 256, 32
REPEATS = 3
CRS = "EPSG:32632"
ORIGIN = (500000.0, 4100000.0)


def make_scene(root: Path):
    rng = np.random.default_rng(0)
    tif = root / "scene.tif"
    data = rng.integers(0, 255, (3, SIZE, SIZE), dtype=np.uint8)
    with rasterio.open(tif, "w", driver="GTiff", width=SIZE, height=SIZE, count=3, dtype="uint8", crs=CRS,
                       transform=from_origin(*ORIGIN, 1.0, 1.0), tiled=True) as ds:
        ds.write(data)
    feats = []
    for i in range(N_LINES):
        n = 13
        heading = rng.uniform(0, 2 * math.pi) + np.cumsum(rng.normal(0, 0.1, n - 1))
        steps = 25 * np.column_stack([np.cos(heading), np.sin(heading)])
        px = rng.uniform(0, SIZE, 2) + np.vstack([[0, 0], np.cumsum(steps, axis=0)])
        world = np.column_stack([ORIGIN[0] + px[:, 0], ORIGIN[1] - px[:, 1]])
        feats.append({"type": "Feature", "properties": {"class": ["road", "rail"][i % 2]},
                      "geometry": {"type": "LineString", "coordinates": world.tolist()}})
    vec = root / "lines.geojson"
    vec.write_text(json.dumps({"type": "FeatureCollection", "crs": {"type": "name", "properties": {"name": CRS}},
                               "features": feats}))
    return tif, vec


def write_atomic(img, path: Path):
    ok, buf = cv2.imencode(path.suffix, cv2.cvtColor(img, cv2.COLOR_RGB2BGR))
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(buf.tobytes())
    os.replace(tmp, path)


def baseline_parents(vec, tif, ls):
    georef = geo.read_raster_georef(tif)[0]
    d = json.loads(Path(vec).read_text())
    lines = []
    for i, f in enumerate(d["features"]):
        geom = shape(f["geometry"])
        cid = ls.resolve(f["properties"]["class"])
        for part in g.explode_lines(geom):
            px = g.dedupe(georef.world_to_pixel(part))
            if len(px) >= 2:
                lines.append(gj.TrazelAnnotation(id=len(lines), image_id=-1, category_id=cid, points=px,
                                                 attributes={"feature": i}, parent_annotation_id=i))
    return georef, lines


def baseline_whole(vec, tif, ls, out: Path):
    georef, lines = baseline_parents(vec, tif, ls)
    out.mkdir(parents=True, exist_ok=True)
    rgb = geo.read_raster_rgb(tif)
    write_atomic(rgb, out / "scene.png")
    n = 0
    for line in lines:
        for piece in g.clip_to_box(line.points, 0.0, 0.0, float(SIZE), float(SIZE)):
            n += g.arc_length(piece) >= 10.0
    return n


def baseline_tiled(vec, tif, ls, out: Path):
    georef, lines = baseline_parents(vec, tif, ls)
    boxes = np.array([g.bbox(line.points) for line in lines])
    chip_dir = out / "chips"
    chip_dir.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)
    n_ann = 0
    ds = rasterio.open(tif)
    sb = geo.compute_stretch(ds)
    for x0, y0 in tiling.make_grid(SIZE, SIZE, CHIP, OVERLAP):
        x1, y1 = min(x0 + CHIP, SIZE), min(y0 + CHIP, SIZE)
        hit = (boxes[:, 0] <= x1) & (boxes[:, 2] >= x0) & (boxes[:, 1] <= y1) & (boxes[:, 3] >= y0)
        cands = [lines[i] for i in np.flatnonzero(hit)]
        frags = tiling.chip_annotations(cands, x0, y0, CHIP, CHIP, SIZE, SIZE) if cands else []
        if not frags and rng.random() >= 0.1:
            continue
        img = geo.read_raster_window(ds, x0, y0, CHIP, CHIP, stretch_bounds=sb)
        write_atomic(img, chip_dir / f"scene_x{x0:05d}_y{y0:05d}.jpg")
        n_ann += len(frags)
    ds.close()
    return n_ann


def timed(fn, *args):
    t = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - t, out


def main():
    ls = LabelSpace.load("lines")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        tif, vec = make_scene(root)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for name, opts, base in [
                ("whole", gj.GeoConvertOptions(), baseline_whole),
                ("tiled", gj.GeoConvertOptions(tile=True, chip=CHIP, overlap=OVERLAP, chip_format="jpg"),
                 baseline_tiled),
            ]:
                t_mod = t_base = math.inf
                for _ in range(REPEATS):  # interleaved, best of each
                    t, res = timed(gj.convert_geo, vec, ls, root / f"out_{name}", opts, tif)
                    t_mod = min(t_mod, t)
                    t, n_base = timed(base, vec, tif, ls, root / f"base_{name}")
                    t_base = min(t_base, t)
                assert res.n_annotations == n_base, (name, res.n_annotations, n_base)
                print(f"{name}: module {t_mod:.2f} s, baseline {t_base:.2f} s, ratio {t_base / t_mod:.2f} "
                      f"({res.n_images} images, {res.n_annotations} annotations)")


if __name__ == "__main__":
    main()
