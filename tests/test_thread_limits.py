"""Matcher forwards and tiled conversions in one process under a process-count limit,
and the threads that they leave behind them.

Each run is a fresh interpreter that becomes an unprivileged user of its own and
holds that user's task count to what it has plus SPARE before any torch operation,
with torch at 4 threads: torch's OpenMP team then needs 3 threads to spare, and
libgomp ends the process when one of them is refused. Whatever the worker pool
takes must come from what is left, and every result must equal an unlimited run's.
Each run works in a folder of pytest's temporary folders, entered before the user
changes, so that the user needs no access to the folders above it.
"""
import functools
import json
import os

import pytest

from tests.loading import UNDER_A_TASK_LIMIT, run_python

pytestmark = pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0,
                                reason="needs root to run as another user")

TEAM = 3  # threads that torch's team of 4 starts beside the calling thread

# In the folder FOLDER, entered first: a 1024 x 1024 noise raster, and convert(step,
# chip), its tiled conversion into chips of that side, all kept, in the folder
# out<step>: the counts, the image records' file names and the pictures' hashes.
SCENE = """
import collections, hashlib, os, pathlib, warnings
os.chdir(FOLDER)
import numpy as np, rasterio
from rasterio.transform import from_origin
from ostrel_trazel.data import geo
from ostrel_trazel.data.converters import geojson as gj
from ostrel_trazel.data.trazel_json import TrazelDoc
from ostrel_trazel.labelspace import LabelSpace

tmp = pathlib.Path(".")
src = tmp / "scene.tif"
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    with rasterio.open(src, "w", driver="GTiff", width=1024, height=1024, count=3, dtype="uint8",
                       crs="EPSG:32632", transform=from_origin(500000.0, 4001024.0, 1.0, 1.0)) as ds:
        ds.write(np.random.default_rng(0).integers(0, 255, (3, 1024, 1024), dtype=np.uint8))
ls = LabelSpace.load("lines")
georef = geo.read_raster_georef(src)[0]

def convert(step, chip):
    out = tmp / f"out{step}"
    d = TrazelDoc.new(ls.categories_json(), source="geojson", labelspace=ls.name)
    counts = gj._emit_tiled(d, [], src, georef, 1024, 1024,
                            gj.GeoConvertOptions(chip=chip, overlap=chip // 4, neg_keep=1.0), out,
                            collections.Counter())
    files = sorted((p.name, hashlib.sha1(p.read_bytes()).hexdigest()) for p in (out / "chips").iterdir())
    return [counts, [i.file_name for i in d.images], files]
"""

# STEPS names what runs after the limit, in order: "match" is one matcher forward,
# "convert<chip>" a tiled conversion of SCENE's raster into chips of that side,
# "torch" one parallel torch operation (which forms torch's team). SPARE
# None runs without a limit; TORCH False never imports torch; ON_THREAD runs the
# steps on a Python thread started after the limit.
RUN_STEPS = UNDER_A_TASK_LIMIT + """
import faulthandler, json, threading
faulthandler.enable()
if TORCH:
    import torch
    torch.set_num_threads(4)
if "match" in STEPS:
    from ostrel_trazel.losses.matcher import PolylineHungarianMatcher
    from tests.test_matcher import as_lists, pool_batch
""" + SCENE + """
batch = pool_batch() if "match" in STEPS else None
if THREADS:
    os.environ["OSTREL_TRAZEL_ENCODE_THREADS"] = THREADS

def step(i, s):
    if s == "match":
        return as_lists(m(*batch))
    if s == "torch":
        return float(torch.empty(1 << 16).fill_(1).sum())
    return convert(i, int(s[len("convert"):]))

if SPARE is not None:
    become_unprivileged(tmp, src)
    hold_tasks_to(SPARE)
m = PolylineHungarianMatcher() if "match" in STEPS else None
results = []
run = lambda: results.extend(step(i, s) for i, s in enumerate(STEPS))
if ON_THREAD:
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
print(json.dumps(results))
"""


def run_in(folder, script, **values):
    """What the script prints (JSON), run with `values` and FOLDER (the folder) bound. A run
    that hangs fails after its timeout."""
    code = "".join(f"{k} = {v!r}\n" for k, v in dict(values, FOLDER=str(folder)).items()) + script
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture(scope="module")
def outcome(tmp_path_factory):
    """outcome(steps, spare, torch=True, threads="", on_thread=False): what RUN_STEPS prints, each
    distinct run made once, in a folder of its own."""
    @functools.lru_cache(maxsize=None)
    def run(steps, spare, torch=True, threads="", on_thread=False):
        return run_in(tmp_path_factory.mktemp("run"), RUN_STEPS, STEPS=list(steps), SPARE=spare, TORCH=torch,
                      THREADS=threads, ON_THREAD=on_thread)
    return run


MATCHES = ("match",) * 3


@pytest.mark.parametrize("steps", [MATCHES, ("convert128",) + MATCHES, MATCHES + ("convert512",)],
                         ids=["forwards", "conversion-then-forwards", "forwards-then-conversion"])
@pytest.mark.parametrize("above", [0, 1, 2])
def test_forwards_and_conversions_beside_torchs_team(outcome, steps, above):
    assert outcome(steps, TEAM + above) == outcome(steps, None)


# Chips of 512 pixels encoded on the caller's thread (one encoding thread, or no
# worker could start), without torch in the process.
@pytest.mark.parametrize("threads", ["1", ""], ids=["one-thread", "default-threads"])
@pytest.mark.parametrize("spare", [0, 1])
def test_a_conversion_encoding_on_its_caller(outcome, threads, spare):
    steps = ("convert512",)
    assert outcome(steps, spare, torch=False, threads=threads) == outcome(steps, None, torch=False, threads=threads)


# torch imported and never run: a conversion leaves torch's team unformed, so that it
# converts wherever the serial walk does, also on a Python thread of its own (which
# takes one of the threads to spare; there torch's per-thread set-up would rebuild
# torch's thread pool first), and a later torch team finds its threads.
@pytest.mark.parametrize("steps, spare, on_thread", [
    (("convert512",), 0, False), (("convert512",), 1, False), (("convert512",), 2, False),
    (("convert512", "torch"), TEAM, False), (("convert512", "torch"), TEAM + 1, False),
    (("convert512",), 2, True), (("convert512",), 3, True), (("convert512",), 4, True),
])
def test_a_conversion_beside_torch_unused(outcome, steps, spare, on_thread):
    serial = outcome(steps, spare, threads="1", on_thread=on_thread)
    assert outcome(steps, spare, on_thread=on_thread) == serial == outcome(steps, None)


# A process with torch imported runs BEFORE, then forks; the child sets torch's thread
# count to CHILD_THREADS (when given) and runs AFTER, which the parent runs too once the
# child has ended. Steps: "convert" (chips of 128), "save" (save_rgb of a picture),
# "match" (a matcher forward) and "torch" (a parallel torch operation). Prints the
# child's exit status ("hung" when it has not ended within a minute, and is killed)
# and whether its results equal the parent's.
FORK_AFTER = """
import json, time, traceback
import torch
if PARENT_THREADS:
    torch.set_num_threads(PARENT_THREADS)
from ostrel_trazel.data import viz
from ostrel_trazel.losses.matcher import PolylineHungarianMatcher
from tests.test_matcher import as_lists, pool_batch
""" + SCENE + """
m = PolylineHungarianMatcher()
picture = np.random.default_rng(1).integers(0, 255, (300, 400, 3), dtype=np.uint8)

def step(s, where):
    if s == "convert":
        return convert(where, 128)
    if s == "save":
        return hashlib.sha1(viz.save_rgb(f"{where}.png", picture).read_bytes()).hexdigest()
    if s == "match":
        return as_lists(m(*pool_batch()))
    return float(torch.empty(1 << 16).fill_(1).sum())

for s in BEFORE:
    step(s, "parent")
pid = os.fork()
if pid == 0:
    try:
        if CHILD_THREADS:
            torch.set_num_threads(CHILD_THREADS)
        pathlib.Path("child.json").write_text(json.dumps([step(s, "child") for s in AFTER]))
        os._exit(0)
    except BaseException:
        traceback.print_exc()
        os._exit(4)
deadline = time.monotonic() + 60
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print(json.dumps(["hung", False]))
        raise SystemExit
    time.sleep(0.05)
mine = json.dumps([step(s, "parent_after") for s in AFTER])
print(json.dumps([os.waitstatus_to_exitcode(status), pathlib.Path("child.json").read_text() == mine]))
"""


@pytest.mark.parametrize("parent_threads, before, child_threads, after", [
    (None, ["convert", "save"], None, ["torch", "convert", "save"]),
    (1, ["match", "convert"], 4, ["torch", "match", "convert"]),
    (None, ["torch", "match", "convert"], 1, ["convert", "save", "match", "torch"]),
], ids=["conversion-torch-unused", "forward-at-one-thread", "dataloader-worker"])
def test_a_forked_child_runs_torch_and_conversions(tmp_path, parent_threads, before, child_threads, after):
    assert run_in(tmp_path, FORK_AFTER, PARENT_THREADS=parent_threads, BEFORE=before, CHILD_THREADS=child_threads,
                  AFTER=after) == [0, True]


# Eight Python threads converting at once beside torch, imported: the process's
# thread count, sampled by the main thread while they run, and whether each got the
# single conversion's result.
EIGHT_CONVERTING = """
import json, threading, time
import torch
""" + SCENE + """
if THREADS:
    os.environ["OSTREL_TRAZEL_ENCODE_THREADS"] = THREADS
want = convert("alone", 128)
got = [None] * 8

def work(i):
    got[i] = [convert(f"{i}_{k}", 128) for k in range(2)]

threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
peak = 0
while any(t.is_alive() for t in threads):
    with open("/proc/self/status") as f:
        peak = max(peak, int(next(l for l in f if l.startswith("Threads:")).split()[1]))
    time.sleep(0.0005)
print(json.dumps([peak, len(os.sched_getaffinity(0)), got == [[want, want]] * 8]))
"""


@pytest.mark.parametrize("threads", ["", "64"], ids=["default-threads", "64-threads-each"])
def test_eight_python_threads_converting_share_the_workers(tmp_path, threads):
    peak, cpus, same = run_in(tmp_path, EIGHT_CONVERTING, THREADS=threads)
    assert same and peak <= cpus + 10, (peak, cpus)


# The threads of the process after each call, beside the count before the first: the
# workers have ended when a call returns, whether it ended normally, by an exception
# or by an interrupt. torch at one thread, so that torch itself keeps no team.
THREADS_AFTER_CALLS = """
import json
import torch
torch.set_num_threads(1)
from ostrel_trazel.losses.matcher import PolylineHungarianMatcher
from tests.test_matcher import InterruptedAt, pool_batch
""" + SCENE + """
def threads():
    return len(os.listdir("/proc/self/task"))

def convert_failing(error):
    real, calls = gj.read_raster_window, []

    def read(*args, **kwargs):
        calls.append(1)
        if len(calls) == 20:
            raise error
        return real(*args, **kwargs)

    gj.read_raster_window = read
    try:
        convert("failing", 64)
    except type(error):
        pass
    finally:
        gj.read_raster_window = real

def forward_interrupted():
    try:
        InterruptedAt(2)(*pool_batch())
    except KeyboardInterrupt:
        pass

calls = {"conversion": lambda: convert("whole", 64), "conversion-interrupted": lambda: convert_failing(KeyboardInterrupt()),
         "conversion-failing": lambda: convert_failing(ValueError("window")),
         "forward": lambda: PolylineHungarianMatcher()(*pool_batch()), "forward-interrupted": forward_interrupted}
before = threads()
after = {}
for name, call in calls.items():
    call()
    after[name] = threads()
print(json.dumps([before, after]))
"""


def test_no_worker_outlives_its_call(tmp_path):
    before, after = run_in(tmp_path, THREADS_AFTER_CALLS)
    assert after == dict.fromkeys(after, before)


# Matcher forwards (whose assignments take the GIL on a worker) and conversions on
# Python threads at once share the workers; when all have returned, none is left.
FORWARDS_BESIDE_CONVERSIONS = """
import json, threading, time
import torch
from ostrel_trazel.losses.matcher import PolylineHungarianMatcher
from tests.test_matcher import as_lists, pool_batch
""" + SCENE + """
m, batch = PolylineHungarianMatcher(), pool_batch()
calls = [lambda: as_lists(m(*batch)), lambda: convert("alone", 128)]
want = [call() for call in calls]
before = len(os.listdir("/proc/self/task"))
got = [None] * 4

def work(i):
    got[i] = [calls[i % 2]() if i % 2 == 0 else convert(f"{i}_{k}", 128) for k in range(3)]

threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
deadline = time.monotonic() + 10  # a joined Python thread, and torch's team of it, end just after
while len(os.listdir("/proc/self/task")) > before and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps([got == [[w] * 3 for w in want * 2], len(os.listdir("/proc/self/task")) - before]))
"""


def test_forwards_beside_conversions_on_python_threads(tmp_path):
    assert run_in(tmp_path, FORWARDS_BESIDE_CONVERSIONS) == [True, 0]
