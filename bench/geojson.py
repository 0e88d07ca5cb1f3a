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

Then chip encoding: an 8192 x 8192 GeoTIFF cut into 361 chips of 512 pixels
(overlap 64, every chip kept), as PNG and as JPEG. Times the tiled
conversion with its encoding pool, the same conversion encoding on one
thread (the serial walk), and a single-threaded loop of window read +
cv2.imencode + write of the same chips; prints chips/s of each, the ratios
pool / loop and pool / serial, and checks that the pool's pictures are
byte-identical to the loop's.

Then Shapefile reading: read_vectors over 200,000 lines of 13 vertices with
two text fields, against pyshp's own walk (shapes, each record by its index,
Shapely geometries), for a clean table and for one whose records are padded
past their fields (whose stride the number of shapes also confirms), each
with its .shx and without (where that number comes from the .shp's record
headers).

Then the converter of PREVIOUS (whose worker pool kept its threads from one
call to the next), built once under build/, beside this build's (whose
workers start and end with each conversion), each in an interpreter of its
own so that each has its own worker pool library, in alternating rounds: the
chip encoding above, the whole and tiled conversions, and a small tiled
conversion (a 512 x 512 raster into 4 chips of 256) where the workers' start
and end weigh most. Both must write the same pictures.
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
import shapefile
from rasterio.transform import from_origin
from shapely.geometry import shape

from bench._baseline import BuildProcess
from ostrel_trazel import geometry as g
from ostrel_trazel.data import geo, tiling
from ostrel_trazel.data.trazel_json import TrazelAnnotation
from ostrel_trazel.labelspace import LabelSpace

SIZE = 4096
N_LINES = 2000
CHIP, OVERLAP = 256, 32
REPEATS = 3
CRS = "EPSG:32632"
ORIGIN = (500000.0, 4100000.0)


ENC_SIZE, ENC_CHIP, ENC_OVERLAP, ENC_LINES = 8192, 512, 64, 400
THREADS_ENV = "OSTREL_TRAZEL_ENCODE_THREADS"
PREVIOUS = "76a4066"  # the last commit whose workers stayed between calls
CONVERTER = "ostrel_trazel.data.converters.geojson"
SMALL_SIZE, SMALL_CHIP = 512, 256
ROUNDS = 7  # of the comparison of the two builds
SHP_LINES = 200_000


def smooth_bands(size, rng):
    """Three bands of gentle gradients with some grain, closer to imagery than pure noise."""
    y, x = np.mgrid[0:size:8, 0:size:8].astype(np.float32) / size
    out = np.empty((3, size, size), dtype=np.uint8)
    for b in range(3):
        coarse = 127 + 100 * np.sin(2 * np.pi * (x * (3 + b) + y * (2 + b)))
        band = np.repeat(np.repeat(coarse, 8, axis=0), 8, axis=1)
        band += rng.normal(0, 6, band.shape).astype(np.float32)
        out[b] = np.clip(band, 0, 255).astype(np.uint8)
    return out


def make_scene(root: Path, size=SIZE, n_lines=N_LINES, smooth=False):
    rng = np.random.default_rng(0)
    tif = root / f"scene{size}.tif"
    data = smooth_bands(size, rng) if smooth else rng.integers(0, 255, (3, size, size), dtype=np.uint8)
    with rasterio.open(tif, "w", driver="GTiff", width=size, height=size, count=3, dtype="uint8", crs=CRS,
                       transform=from_origin(*ORIGIN, 1.0, 1.0), tiled=True) as ds:
        ds.write(data)
    del data
    feats = []
    for i in range(n_lines):
        n = 13
        heading = rng.uniform(0, 2 * math.pi) + np.cumsum(rng.normal(0, 0.1, n - 1))
        steps = 25 * np.column_stack([np.cos(heading), np.sin(heading)])
        px = rng.uniform(0, size, 2) + np.vstack([[0, 0], np.cumsum(steps, axis=0)])
        world = np.column_stack([ORIGIN[0] + px[:, 0], ORIGIN[1] - px[:, 1]])
        feats.append({"type": "Feature", "properties": {"class": ["road", "rail"][i % 2]},
                      "geometry": {"type": "LineString", "coordinates": world.tolist()}})
    vec = root / f"lines{size}.geojson"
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
                lines.append(TrazelAnnotation(id=len(lines), image_id=-1, category_id=cid, points=px,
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


def loop_chips(tif, doc, out: Path):
    """The single-threaded loop: window read, cv2.imencode, write, for the chips of a document."""
    out.mkdir(parents=True, exist_ok=True)
    ds = rasterio.open(tif)
    sb = geo.compute_stretch(ds)
    for image in doc.images:
        p = image.parent
        img = geo.read_raster_window(ds, p["x0"], p["y0"], image.width, image.height, stretch_bounds=sb)
        write_atomic(img, out / Path(image.file_name).name)
    ds.close()


def convert_with_threads(threads, vec, ls, out, opts, tif, module):
    old = os.environ.get(THREADS_ENV)
    if threads is not None:
        os.environ[THREADS_ENV] = str(threads)
    try:
        return module.convert_geo(vec, ls, out, opts, tif)
    finally:
        if threads is not None:
            if old is None:
                del os.environ[THREADS_ENV]
            else:
                os.environ[THREADS_ENV] = old


def convert_time(module, threads, vec, out, options, tif, repeat=1):
    """In a build's own process: the best of `repeat` conversions with GeoConvertOptions(**options),
    in seconds."""
    ls = LabelSpace.load("lines")
    opts = module.GeoConvertOptions(**options)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return min(timed(convert_with_threads, threads, vec, ls, f"{out}{k}", opts, tif, module)[0]
                   for k in range(repeat))


def compare_builds(builds, label, *args):
    """The best of ROUNDS alternating rounds of convert_time(*args) in each build's process."""
    best = [math.inf] * len(builds)
    for _ in range(ROUNDS):
        for i, b in enumerate(builds):
            best[i] = min(best[i], b.call("convert_time", *args))
    prev, this = best
    print(f"  {label}: previous build ({PREVIOUS}, workers kept between calls) {prev * 1e3:.1f} ms, "
          f"this build (workers per call) {this * 1e3:.1f} ms, ratio this / previous {this / prev:.2f}")
    return best


def same_pictures(a: Path, b: Path):
    names = sorted(p.relative_to(a) for p in a.rglob("*.*"))
    assert names == sorted(p.relative_to(b) for p in b.rglob("*.*")), (a, b)
    for n in names:
        assert (a / n).read_bytes() == (b / n).read_bytes(), n


def bench_encoding(root: Path, ls, gj):
    tif, vec = make_scene(root, ENC_SIZE, ENC_LINES, smooth=True)
    for fmt in ("png", "jpg"):
        opts = gj.GeoConvertOptions(tile=True, chip=ENC_CHIP, overlap=ENC_OVERLAP, neg_keep=1.0, chip_format=fmt)
        best = {"pool": math.inf, "serial": math.inf, "loop": math.inf}
        for _ in range(REPEATS):  # interleaved, best of each
            t, res = timed(convert_with_threads, None, vec, ls, root / f"enc_pool_{fmt}", opts, tif, gj)
            best["pool"] = min(best["pool"], t)
            t, _ = timed(convert_with_threads, 1, vec, ls, root / f"enc_serial_{fmt}", opts, tif, gj)
            best["serial"] = min(best["serial"], t)
            t, _ = timed(loop_chips, tif, res.doc, root / f"enc_loop_{fmt}")
            best["loop"] = min(best["loop"], t)
        n = res.n_images
        for image in res.doc.images:
            name = Path(image.file_name).name
            pool_bytes = (root / f"enc_pool_{fmt}" / image.file_name).read_bytes()
            assert pool_bytes == (root / f"enc_loop_{fmt}" / name).read_bytes(), name
            assert pool_bytes == (root / f"enc_serial_{fmt}" / image.file_name).read_bytes(), name
        rate = {k: n / v for k, v in best.items()}
        print(f"encode {fmt}: {n} chips of {ENC_CHIP} px; chips/s pool {rate['pool']:.1f}, "
              f"serial {rate['serial']:.1f}, read+encode+write loop {rate['loop']:.1f}; "
              f"ratio pool/loop {rate['pool'] / rate['loop']:.2f}, pool/serial {rate['pool'] / rate['serial']:.2f} "
              f"(pictures byte-identical)")
    return tif, vec


def shapefile_variants(root: Path):
    """The lines as a Shapefile, clean and with three spaces after each record, each with and without its .shx."""
    rng = np.random.default_rng(0)
    clean = root / "shp_clean" / "lines"
    clean.parent.mkdir()
    with shapefile.Writer(str(clean), shapeType=shapefile.POLYLINE) as w:
        w.field("class", "C", 8)
        w.field("name", "C", 16)
        for i in range(SHP_LINES):
            px = rng.uniform(0, SIZE, 2) + np.cumsum(rng.normal(0, 25, (13, 2)), axis=0)
            w.line([np.column_stack([ORIGIN[0] + px[:, 0], ORIGIN[1] - px[:, 1]]).tolist()])
            w.record(["road", "rail"][i % 2], f"line {i}")
    dbf = clean.with_suffix(".dbf").read_bytes()
    head, record = int.from_bytes(dbf[8:10], "little"), int.from_bytes(dbf[10:12], "little")
    body = dbf[head:head + SHP_LINES * record]
    padded = (dbf[:10] + (record + 3).to_bytes(2, "little") + dbf[12:head]
              + b"".join(body[k:k + record] + b"   " for k in range(0, len(body), record)) + b"\x1a")
    variants = {}
    for name, table in [("clean", dbf), ("padded", padded)]:
        for shx in (True, False):
            folder = root / f"shp_{name}_{'shx' if shx else 'no_shx'}"
            folder.mkdir()
            for suffix in (".shp", ".shx") if shx else (".shp",):
                (folder / f"lines{suffix}").write_bytes(clean.with_suffix(suffix).read_bytes())
            (folder / "lines.dbf").write_bytes(table)
            variants[f"{name}, {'with' if shx else 'without'} .shx"] = folder / "lines.shp"
    return variants


def baseline_shapefile(shp):
    with shapefile.Reader(str(shp)) as r:
        return [(shape(s.__geo_interface__), r.record(i).as_dict()) for i, s in enumerate(r.iterShapes())]


def bench_shapefile(root: Path, gj):
    for label, shp in shapefile_variants(root).items():
        t_mod = t_base = math.inf
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(REPEATS):  # interleaved, best of each
                t, (feats, _) = timed(gj.read_vectors, shp, CRS)
                t_mod = min(t_mod, t)
                t, base = timed(baseline_shapefile, shp)
                t_base = min(t_base, t)
        assert [p for _, p in feats] == [p for _, p in base], label
        print(f"shapefile {label}: module {t_mod:.2f} s, pyshp baseline {t_base:.2f} s, ratio {t_base / t_mod:.2f} "
              f"({len(feats)} lines)")


def compare_previous(root: Path, enc_scene, scene, small_scene):
    print(f"previous build {PREVIOUS} beside this build, each in its own process (best of {ROUNDS}):")
    with BuildProcess(PREVIOUS, CONVERTER, "bench.geojson") as previous, \
            BuildProcess(None, CONVERTER, "bench.geojson") as this:
        builds = [previous, this]
        cases = [(f"encode {fmt}, {ENC_CHIP} px chips", enc_scene,
                  dict(tile=True, chip=ENC_CHIP, overlap=ENC_OVERLAP, neg_keep=1.0, chip_format=fmt), 1)
                 for fmt in ("png", "jpg")]
        cases += [("whole", scene, {}, 1),
                  ("tiled", scene, dict(tile=True, chip=CHIP, overlap=OVERLAP, chip_format="jpg"), 1),
                  (f"small tiled, 4 chips of {SMALL_CHIP}", small_scene,
                   dict(tile=True, chip=SMALL_CHIP, overlap=0, neg_keep=1.0), 20)]
        for i, (label, (tif, vec), options, repeat) in enumerate(cases):
            outs = [str(root / f"cmp{i}_{k}_") for k in range(2)]
            for b, out in zip(builds, outs):
                b.call("convert_time", None, str(vec), out, options, str(tif))  # the pictures to compare
            same_pictures(Path(outs[0] + "0"), Path(outs[1] + "0"))
            compare_builds(builds, label, None, str(vec), outs[0] + "r", options, str(tif), repeat)


def main():
    from ostrel_trazel.data.converters import geojson as gj
    ls = LabelSpace.load("lines")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            enc_scene = bench_encoding(root, ls, gj)
        scene = tif, vec = make_scene(root)
        small_scene = make_scene(root, SMALL_SIZE, 20)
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
        bench_shapefile(root, gj)
        compare_previous(root, enc_scene, scene, small_scene)


if __name__ == "__main__":
    main()
