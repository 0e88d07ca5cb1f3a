"""Picture files: save_rgb and every chip of a conversion write a picture the same way,
through a temporary file under a name unique to the call and one rename, so that writers
of one folder do not meet and a failed write leaves the old picture as it was; a pipe,
device or socket is written in place. save_rgb writes through a symbolic link, as a plain
write does; the converter's pictures replace it, as a rename does."""
import errno
import json
import os
import pathlib
import stat
import subprocess
import sys
import threading
import warnings

import cv2
import numpy as np
import pytest
import rasterio
from rasterio.transform import from_origin

from ostrel_trazel.data import viz
from ostrel_trazel.data.converters import geojson as gj
from tests.loading import ROOT, UNDER_A_TASK_LIMIT, run_python


def save_rgb(path, img):
    viz.save_rgb(path, img)


def write_chip(path, img):
    gj._write_image(img, path)


WRITERS = [save_rgb, write_chip]


def noise(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


def png_bytes(img):
    return cv2.imencode(".png", img[..., ::-1].copy())[1].tobytes()


def name_of(n_bytes, suffix=".png"):
    return "n" * (n_bytes - len(suffix)) + suffix


# ------------------------------------------------------- writers of one folder


def make_scene(folder):
    """A noisy 3-band raster (so that its chips take a while to write) and one line over it."""
    src = folder / "scene.tif"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with rasterio.open(src, "w", driver="GTiff", width=192, height=96, count=3, dtype="uint8",
                           crs="EPSG:32632", transform=from_origin(500000.0, 4000096.0, 1.0, 1.0)) as ds:
            ds.write(noise((3, 96, 192)))
    vec = folder / "lines.geojson"
    vec.write_text(json.dumps({
        "type": "FeatureCollection", "crs": {"type": "name", "properties": {"name": "EPSG:32632"}},
        "features": [{"type": "Feature", "properties": {"class": "road"}, "geometry": {
            "type": "LineString", "coordinates": [[500005.0, 4000090.0], [500185.0, 4000010.0]]}}]}))
    return src, vec


CONVERT_REPEATEDLY = """
import sys, warnings
from ostrel_trazel.data.converters import geojson as gj
warnings.simplefilter("ignore")
vec, out, src = sys.argv[1:]
for _ in range(8):
    gj.convert_geo(vec, "lines", out, opts=gj.GeoConvertOptions(tile=True, chip=16, overlap=0, neg_keep=1.0), raster=src)
"""


def test_three_processes_converting_into_one_folder(tmp_path):
    src, vec = make_scene(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gj.convert_geo(vec, "lines", tmp_path / "alone", opts=gj.GeoConvertOptions(tile=True, chip=16, overlap=0, neg_keep=1.0),
                       raster=src)
    want = {p.name: p.read_bytes() for p in (tmp_path / "alone" / "chips").iterdir()}
    runs = [subprocess.Popen([sys.executable, "-c", CONVERT_REPEATEDLY, str(vec), str(tmp_path / "out"), str(src)],
                             cwd=ROOT, env={"PYTHONPATH": str(ROOT)}, stderr=subprocess.PIPE, text=True)
            for _ in range(3)]
    errors = [r.communicate(timeout=300)[1] for r in runs]
    assert [r.returncode for r in runs] == [0, 0, 0], errors
    assert {p.name: p.read_bytes() for p in (tmp_path / "out" / "chips").iterdir()} == want
    assert len(want) == 72


# ------------------------------------------------------------- long names


@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("n_bytes", [242, 255])
def test_a_long_name_is_replaced_through_a_temporary_file(tmp_path, write, n_bytes):
    target = tmp_path / name_of(n_bytes)
    write(target, noise((4, 4, 3)))
    inode = target.stat().st_ino
    write(target, noise((5, 5, 3)))
    assert target.read_bytes() == png_bytes(noise((5, 5, 3))) and target.stat().st_ino != inode
    assert list(tmp_path.iterdir()) == [target]


# A file-size limit fails the write part-way through its bytes, as a full disk does.
WRITE_OVER_A_FILE_SIZE_LIMIT = """
import resource, signal, sys
import numpy as np
from ostrel_trazel.data import viz
from ostrel_trazel.data.converters import geojson as gj
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
big = np.random.default_rng(1).integers(0, 256, (200, 200, 3), dtype=np.uint8)
try:
    WRITE
except OSError as e:
    print(type(e).__name__, e.errno, e.filename)
"""


@pytest.mark.parametrize("write", ["viz.save_rgb(TARGET, big)", "gj._write_image(big, TARGET)"])
@pytest.mark.parametrize("n_bytes", [242, 255])
def test_a_failed_write_leaves_the_old_picture(tmp_path, write, n_bytes):
    target = tmp_path / name_of(n_bytes)
    viz.save_rgb(target, noise((8, 8, 3)))
    before = target.read_bytes()
    r = run_python(WRITE_OVER_A_FILE_SIZE_LIMIT.replace("WRITE", write.replace("TARGET", repr(str(target)))))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["OSError", str(errno.EFBIG), "None"]
    assert target.read_bytes() == before and list(tmp_path.iterdir()) == [target]


# A folder at the target fails the rename, whose error names the temporary file.
@pytest.mark.parametrize("name", ["a.png", name_of(15), name_of(242), name_of(255), "é" * 125 + "x.png"],
                         ids=["short", "15", "242", "255", "two-byte characters"])
def test_the_temporary_name_is_no_longer_than_the_targets(tmp_path, name):
    (tmp_path / name).mkdir()
    with pytest.raises(IsADirectoryError) as err:
        write_chip(tmp_path / name, noise((4, 4, 3)))
    temp = pathlib.Path(err.value.filename)
    assert err.value.filename2 == str(tmp_path / name) and temp.parent == tmp_path
    encoded = os.fsencode(temp.name)
    assert len(encoded) <= max(len(name.encode()), 13) and encoded.decode() == temp.name  # whole characters
    assert temp.name.startswith(".") and temp.name.endswith(".tmp") and name.startswith(temp.name[1:-13])
    assert [p.name for p in tmp_path.iterdir()] == [name]


@pytest.mark.parametrize("write", WRITERS)
def test_a_name_beyond_the_limit_fails_as_a_plain_write(tmp_path, write):
    with pytest.raises(OSError) as err:
        write(tmp_path / name_of(256), noise((4, 4, 3)))
    assert err.value.errno == errno.ENAMETOOLONG and list(tmp_path.iterdir()) == []


# ------------------------------------------------------------ pipes in place


@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("through_link", [False, True])
def test_a_pipe_is_written_into(tmp_path, write, through_link):
    fifo = tmp_path / "chip.png"
    os.mkfifo(fifo)
    path = tmp_path / "link.png" if through_link else fifo
    if through_link:
        path.symlink_to(fifo)
    if through_link and write is write_chip:  # the link is replaced; the pipe, held open, gets nothing
        held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            write(path, noise((16, 16, 3)))
            assert os.read(held, 1 << 16) == b""
        finally:
            os.close(held)
        assert not path.is_symlink() and path.read_bytes() == png_bytes(noise((16, 16, 3)))
        assert stat.S_ISFIFO(fifo.lstat().st_mode)
        return
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
    reader.start()
    write(path, noise((16, 16, 3)))
    reader.join(10)
    assert got == [png_bytes(noise((16, 16, 3)))]
    assert stat.S_ISFIFO(fifo.lstat().st_mode) and (not through_link or path.is_symlink())
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({"chip.png", path.name})


# The writer waits for a reader of the pipe; signals arrive meanwhile. A handler that
# returns lets the wait go on; one that raises (KeyboardInterrupt, as SIGINT's) ends the
# write with its exception. A signal that lands just before the write starts to wait
# sets the handler's flag without ending the wait, so each is sent again until the write
# has returned; SIGINT's handler raises for the first only.
WAIT_ON_A_PIPE_THROUGH_SIGNALS = """
import os, pathlib, signal, threading, time
import numpy as np
from ostrel_trazel.data import viz
from ostrel_trazel.data.converters import geojson as gj
img = np.zeros((8, 8, 3), np.uint8)
main = threading.main_thread().ident
handled, interrupted = [], []
signal.signal(signal.SIGUSR1, lambda *_: handled.append(1))

def interrupt(*_):
    if not interrupted:
        interrupted.append(1)
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, interrupt)

def sending(signum, until, then=lambda: None):
    # From 0.3 s on, signum every 0.1 s until until() holds; then then().
    def run():
        time.sleep(0.3)
        while not until():
            signal.pthread_kill(main, signum)
            time.sleep(0.1)
        then()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread

for k, write in enumerate((lambda p: viz.save_rgb(p, img), lambda p: gj._write_image(img, p))):
    fifo = pathlib.Path(TMP) / str(k) / "pipe.png"
    fifo.parent.mkdir()
    os.mkfifo(fifo)
    got = []
    sender = sending(signal.SIGUSR1, lambda: handled, lambda: got.append(fifo.read_bytes()))
    write(fifo)
    sender.join()
    returned = threading.Event()
    sender = sending(signal.SIGINT, returned.is_set)
    try:
        write(fifo)
    except KeyboardInterrupt as e:
        returned.set()
        print(bool(handled), got[0][:4] == bytes([137]) + b"PNG", type(e.__context__).__name__, os.listdir(fifo.parent))
    returned.set()
    sender.join()
    handled.clear()
    interrupted.clear()
"""


def test_signals_while_a_write_waits_on_a_pipe(tmp_path):
    r = run_python(f"TMP = {str(tmp_path)!r}\n" + WAIT_ON_A_PIPE_THROUGH_SIGNALS, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["True True NoneType ['pipe.png']"] * 2


# ----------------------------------------------------- links and closed folders


@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("dangling", [False, True])
def test_a_link_at_the_path(tmp_path, write, dangling):
    # save_rgb writes the file the link points to; a chip takes the link's place, so
    # that nothing is written outside its folder.
    (tmp_path / "out").mkdir()
    elsewhere = tmp_path / "elsewhere.png"
    if not dangling:
        elsewhere.write_bytes(b"kept")
    link = tmp_path / "out" / "chip.png"
    link.symlink_to(elsewhere)
    write(link, noise((6, 6, 3)))
    if write is save_rgb:
        assert link.is_symlink() and elsewhere.read_bytes() == png_bytes(noise((6, 6, 3)))
    else:
        assert not link.is_symlink() and link.read_bytes() == png_bytes(noise((6, 6, 3)))
        assert elsewhere.read_bytes() == b"kept" if not dangling else not elsewhere.exists()
    assert [p.name for p in (tmp_path / "out").iterdir()] == ["chip.png"]


@pytest.mark.parametrize("tile", [False, True])
def test_conversion_pictures_replace_links_at_their_paths(tmp_path, tile):
    src, vec = make_scene(tmp_path)
    out = tmp_path / "out"
    (out / "chips").mkdir(parents=True)
    outside = tmp_path / "outside.png"
    outside.write_bytes(b"kept")
    picture = out / "chips" / "scene_x00000_y00000.png" if tile else out / "scene.png"
    picture.symlink_to(outside)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gj.convert_geo(vec, "lines", out, opts=gj.GeoConvertOptions(tile=tile, chip=32, overlap=0), raster=src)
    assert picture.is_file() and not picture.is_symlink() and outside.read_bytes() == b"kept"
    assert cv2.imdecode(np.frombuffer(picture.read_bytes(), np.uint8), cv2.IMREAD_COLOR).shape[:2] == (
        (32, 32) if tile else (96, 192))


# Root ignores folder permissions: the script becomes a user of its own, in a folder
# that lets it write the picture there but not make a file (closed), or make one but
# not rename it over the picture, which another user owns (sticky).
WRITE_IN_A_REFUSING_FOLDER = UNDER_A_TASK_LIMIT + """
import os
import numpy as np
from ostrel_trazel.data import viz
from ostrel_trazel.data.converters import geojson as gj
write = {"save_rgb": lambda p, img: viz.save_rgb(p, img), "chip": lambda p, img: gj._write_image(img, p)}[WRITER]
os.chdir(TMP)
viz.save_rgb("pic.png", np.zeros((8, 8, 3), np.uint8))
os.chmod("pic.png", 0o640 if FOLDER == "closed" else 0o666)
os.chmod(".", 0o555 if FOLDER == "closed" else 0o1777)
become_unprivileged(*([".", "pic.png"] if FOLDER == "closed" else []))
before, inode = open("pic.png", "rb").read(), os.stat("pic.png").st_ino
for name in ("pic.png", "new.png"):
    try:
        write(name, np.random.default_rng(1).integers(0, 256, (200, 200, 3), dtype=np.uint8))
    except OSError as e:
        print(type(e).__name__, e.errno, e.filename, e.filename2)
print(open("pic.png", "rb").read() == before, os.stat("pic.png").st_ino == inode, sorted(os.listdir(".")))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user")
@pytest.mark.parametrize("writer", ["save_rgb", "chip"])
@pytest.mark.parametrize("folder, refused, new_files", [
    ("closed", f"PermissionError {errno.EACCES}", []),
    ("sticky", f"PermissionError {errno.EPERM}", ["new.png"]),
])
def test_a_folder_that_refuses_the_replacement_keeps_the_picture(tmp_path, writer, folder, refused, new_files):
    # Written in place, the picture would be lost to a write that fails part-way.
    r = run_python(f"TMP = {str(tmp_path)!r}\nWRITER = {writer!r}\nFOLDER = {folder!r}\n" + WRITE_IN_A_REFUSING_FOLDER)
    assert r.returncode == 0, r.stderr
    new_refused = [] if new_files else [f"{refused} new.png None"]
    assert r.stdout.splitlines() == [f"{refused} pic.png None", *new_refused,
                                     f"True True {sorted(['pic.png', *new_files])}"]
