"""Speed of writing picture files: the converter's `_write_image` (every chip) and the
drawing module's `save_rgb`, this build against PREVIOUS's, whose chip writer went through
pathlib with a fixed temporary name and whose save_rgb was native already.

400 small pictures (64 x 64 noise, PNG), so that the file work weighs against the
encoding, each written twice into a folder: once new, once replacing the first. Both
builds are loaded in one interpreter and timed in alternating rounds; prints the best
round of each in microseconds per picture, the ratio this / previous, and checks that
both write the same bytes. An argument names another commit to time beside this build.
"""
import pathlib
import shutil
import sys
import tempfile
import time

import numpy as np

from bench._baseline import baseline_module
from ostrel_trazel.data import viz
from ostrel_trazel.data.converters import geojson as gj

PREVIOUS = "83dcf30"  # the last commit with a chip writer of its own
N, SIDE, ROUNDS = 400, 64, 7


def pictures():
    rng = np.random.default_rng(0)
    return [rng.integers(0, 256, (SIDE, SIDE, 3), dtype=np.uint8) for _ in range(N)]


def timed(write, imgs, folder):
    """Seconds per picture for writing every picture new and then over itself."""
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir()
    paths = [folder / f"chip_{i:04d}.png" for i in range(len(imgs))]
    t0 = time.perf_counter()
    for _ in range(2):
        for img, path in zip(imgs, paths):
            write(img, path)
    return (time.perf_counter() - t0) / (2 * len(imgs))


def main(commit=PREVIOUS):
    prev_gj = baseline_module(commit, "ostrel_trazel.data.converters.geojson")
    prev_viz = baseline_module(commit, "ostrel_trazel.data.viz")
    writers = {
        "_write_image": (lambda img, p: prev_gj._write_image(img, p), lambda img, p: gj._write_image(img, p)),
        "save_rgb": (lambda img, p: prev_viz.save_rgb(p, img), lambda img, p: viz.save_rgb(p, img)),
    }
    imgs = pictures()
    root = pathlib.Path(tempfile.mkdtemp())
    try:
        for name, (previous, this) in writers.items():
            best = {"previous": float("inf"), "this": float("inf")}
            for _ in range(ROUNDS):
                best["previous"] = min(best["previous"], timed(previous, imgs, root / "previous"))
                best["this"] = min(best["this"], timed(this, imgs, root / "this"))
            same = all((root / "previous" / p.name).read_bytes() == p.read_bytes() for p in (root / "this").iterdir())
            print(f"{name}: previous build ({commit}) {best['previous'] * 1e6:.1f} us a picture, this build "
                  f"{best['this'] * 1e6:.1f} us; this / previous {best['this'] / best['previous']:.2f}; "
                  f"same bytes: {same}")
            if not same:
                raise SystemExit(f"{name}: the builds wrote different pictures")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main(*sys.argv[1:2])
