"""Matcher forwards and tiled conversions in one process under a process-count limit.

Each run is a fresh interpreter that becomes an unprivileged user of its own and
holds that user's task count to what it has plus SPARE before any torch operation,
with torch at 4 threads: torch's OpenMP team then needs 3 threads to spare, and
libgomp ends the process when one of them is refused. Whatever the worker pool
takes must come from what is left, and every result must equal an unlimited run's.
"""
import functools
import json
import os

import pytest

from tests.loading import UNDER_A_TASK_LIMIT, run_python

pytestmark = pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0,
                                reason="needs root to run as another user")

TEAM = 3  # threads that torch's team of 4 starts beside the calling thread

# STEPS names what runs after the limit, in order: "match" is one matcher forward,
# "convert<chip>" a tiled conversion of a 1024 x 1024 noise raster into chips of
# that side. SPARE None runs without a limit; TORCH False never imports torch.
RUN_STEPS = UNDER_A_TASK_LIMIT + """
import collections, faulthandler, hashlib, json, pathlib, tempfile, warnings
faulthandler.enable()
if TORCH:
    import torch
    torch.set_num_threads(4)
    from ostrel_trazel.losses.matcher import PolylineHungarianMatcher
    from tests.test_matcher import as_lists, pool_batch
import numpy as np, rasterio
from rasterio.transform import from_origin
from ostrel_trazel.data import geo
from ostrel_trazel.data.converters import geojson as gj
from ostrel_trazel.data.trazel_json import TrazelDoc
from ostrel_trazel.labelspace import LabelSpace

tmp = pathlib.Path(tempfile.mkdtemp())
src = tmp / "scene.tif"
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    with rasterio.open(src, "w", driver="GTiff", width=1024, height=1024, count=3, dtype="uint8",
                       crs="EPSG:32632", transform=from_origin(500000.0, 4001024.0, 1.0, 1.0)) as ds:
        ds.write(np.random.default_rng(0).integers(0, 255, (3, 1024, 1024), dtype=np.uint8))
ls = LabelSpace.load("lines")
georef = geo.read_raster_georef(src)[0]
batch = pool_batch() if TORCH else None
if THREADS:
    os.environ["OSTREL_TRAZEL_ENCODE_THREADS"] = THREADS

def convert(step, chip):
    out = tmp / f"out{step}"
    d = TrazelDoc.new(ls.categories_json(), source="geojson", labelspace=ls.name)
    counts = gj._emit_tiled(d, [], src, georef, 1024, 1024,
                            gj.GeoConvertOptions(chip=chip, overlap=chip // 4, neg_keep=1.0), out,
                            collections.Counter())
    files = sorted((p.name, hashlib.sha1(p.read_bytes()).hexdigest()) for p in (out / "chips").iterdir())
    return [counts, [i.file_name for i in d.images], files]

if SPARE is not None:
    become_unprivileged(tmp, src)
    hold_tasks_to(SPARE)
m = PolylineHungarianMatcher() if TORCH else None
results = [as_lists(m(*batch)) if s == "match" else convert(i, int(s[len("convert"):])) for i, s in enumerate(STEPS)]
print(json.dumps(results))
"""


@functools.lru_cache(maxsize=None)
def outcome(steps, spare, torch=True, threads=""):
    code = f"STEPS = {list(steps)!r}\nSPARE = {spare!r}\nTORCH = {torch!r}\nTHREADS = {threads!r}\n" + RUN_STEPS
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


MATCHES = ("match",) * 3


@pytest.mark.parametrize("steps", [MATCHES, ("convert128",) + MATCHES, MATCHES + ("convert512",)],
                         ids=["forwards", "conversion-then-forwards", "forwards-then-conversion"])
@pytest.mark.parametrize("above", [0, 1, 2])
def test_forwards_and_conversions_beside_torchs_team(steps, above):
    assert outcome(steps, TEAM + above) == outcome(steps, None)


# Chips of 512 pixels encoded on the caller's thread (one encoding thread, or no
# worker could start), without torch in the process.
@pytest.mark.parametrize("threads", ["1", ""], ids=["one-thread", "default-threads"])
@pytest.mark.parametrize("spare", [0, 1])
def test_a_conversion_encoding_on_its_caller(threads, spare):
    steps = ("convert512",)
    assert outcome(steps, spare, torch=False, threads=threads) == outcome(steps, None, torch=False, threads=threads)
