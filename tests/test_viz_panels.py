"""Drawing module: chip grids, scaling, contact sheets, side-by-side panels and picture files."""
import errno
import importlib
import os
import pathlib
import socket
import stat

import cv2
import numpy as np
import pytest

from ostrel_trazel.data import viz
from tests.loading import run_python

ref = importlib.import_module("bench.viz")


def noise(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


# ------------------------------------------------------------------ grids

def test_draw_grid_outline_is_the_window_border():
    out = viz.draw_grid(np.zeros((10, 10, 3), np.uint8), [(2, 2)], 4, color=(255, 0, 0), show_index=False)
    red = (out == [255, 0, 0]).all(axis=2)
    border = np.zeros((10, 10), bool)
    border[2:6, 2:6] = True
    border[3:5, 3:5] = False
    assert np.array_equal(red, border) and not out[~border].any()


def test_draw_grid_matches_cv2():
    img = noise((200, 300, 3))
    origins = [(0, 0), (236, 10.7), np.array([100, 136]), (-20, 150)]
    got = viz.draw_grid(img, iter(origins), 64, color=(0, 255, 255), thickness=2)
    assert np.array_equal(got, ref.reference_draw_grid(img, origins, 64, color=(0, 255, 255), thickness=2))
    assert np.array_equal(viz.draw_grid(img, [(10.7, 3.2)], 50), viz.draw_grid(img, [(10, 3)], 50))
    edge = viz.draw_grid(np.zeros((64, 64, 3), np.uint8), [(0, 0)], 64, show_index=False)
    assert (edge[:, 63] == [255, 255, 0]).all() and (edge[63] == [255, 255, 0]).all()
    assert np.array_equal(viz.draw_grid(img, [], 64), img)


def test_draw_grid_errors():
    img = np.zeros((20, 20, 3), np.uint8)
    with pytest.raises(ValueError):
        viz.draw_grid(img, [(1, 2, 3)], 4)
    with pytest.raises(ValueError):
        viz.draw_grid(img, [(1,)], 4)
    with pytest.raises(TypeError):
        viz.draw_grid(img, [(1, 2)], "4")
    with pytest.raises(IndexError):
        viz.draw_grid(img, [], 4, color=(1, 2))
    with pytest.raises(cv2.error):
        viz.draw_grid(img, [(2 ** 40, 0)], 4)


# ---------------------------------------------------------------- scaling

def test_scale_to_long_side_leaves_small_pictures_alone():
    img = noise((300, 200, 3))
    for bound in (None, 0, 0.9, 512, 300):
        out, s = viz.scale_to_long_side(img, bound)
        assert out is img and s == 1.0 and type(s) is float
    with pytest.raises(TypeError):
        viz.scale_to_long_side(img, "512")


@pytest.mark.parametrize("shape, bound, want_shape, want_s", [
    ((5, 8, 3), 4, (2, 4, 3), 0.5),
    ((1000, 1), 100, (100, 1), 0.1),
    ((768, 1024, 3), 512, (384, 512, 3), 0.5),
    ((7, 9, 3), -3, (1, 1, 3), -3 / 9),
    ((40, 30, 1), 20, (20, 15), 0.5),
])
def test_scale_to_long_side_shrinks_with_area_interpolation(shape, bound, want_shape, want_s):
    img = noise(shape)
    out, s = viz.scale_to_long_side(img, bound)
    assert out.shape == want_shape and s == want_s and out.dtype == img.dtype
    nh, nw = want_shape[:2]
    assert np.array_equal(out, cv2.resize(img, (nw, nh), interpolation=cv2.INTER_AREA))


def test_scale_to_long_side_other_element_types_and_layouts():
    img = np.random.default_rng(1).random((60, 90, 3)).astype(np.float32)[:, ::-1]
    out, _ = viz.scale_to_long_side(img, 30)
    assert np.array_equal(out, cv2.resize(np.ascontiguousarray(img), (30, 20), interpolation=cv2.INTER_AREA))
    with pytest.raises(cv2.error):
        viz.scale_to_long_side(np.zeros((60, 90), bool), 30)
    with pytest.raises(AttributeError):
        viz.scale_to_long_side([[1, 2]], 1)
    with pytest.raises(ValueError):
        viz.scale_to_long_side(np.zeros(5), 1)


def test_scale_points():
    pts = [[1, 2], [3.5, -4]]
    out = viz.scale_points(pts, 2)
    assert out.dtype == np.float64 and np.array_equal(out, [[2, 4], [7, -8]])
    same = np.array([[1.0, 2.0]])
    assert viz.scale_points(same, 1.0) is not same and np.array_equal(viz.scale_points(same, 1.0), same)
    assert viz.scale_points([], 3.0).shape == (0, 2)
    with pytest.raises(TypeError):
        viz.scale_points(pts, None)


# ----------------------------------------------------------------- panels

def test_contact_sheet_layouts():
    sheet = viz.contact_sheet([])
    assert sheet.shape == (4, 520, 3) and (sheet == 32).all()

    one = noise((100, 50, 3))
    sheet = viz.contact_sheet([one])
    assert sheet.shape == (520, 520, 3) and np.array_equal(sheet[210:310, 235:285], one)

    pics = [noise((768, 1024, 3), 1), noise((100, 50, 3), 2), noise((300, 300, 3), 3)]
    sheet = viz.contact_sheet(pics)
    assert sheet.shape == (520, 1552, 3)
    assert np.array_equal(sheet[68:452, 4:516], cv2.resize(pics[0], (512, 384), interpolation=cv2.INTER_AREA))
    assert np.array_equal(sheet[210:310, 751:801], pics[1]) and np.array_equal(sheet[110:410, 1142:1442], pics[2])
    assert np.array_equal(sheet, ref.reference_contact_sheet(pics))

    five = [noise((10, 10, 3), k) for k in range(5)]
    sheet = viz.contact_sheet(five)
    assert sheet.shape == (1036, 2068, 3) and np.array_equal(sheet[771:781, 255:265], five[4])
    assert (sheet[520:, 520:] == 32).all()
    assert viz.contact_sheet(five, cols=0).shape == (2584, 520, 3)
    assert viz.contact_sheet(tuple(five[:3]), cols=10).shape == (520, 1552, 3)


def test_contact_sheet_odd_free_space_and_converted_pictures():
    sheet = viz.contact_sheet([noise((1000, 999, 3))])
    assert (sheet[4:516, 515] == 32).all() and not (sheet[4:516, 514] == 32).all()
    tall = viz.contact_sheet([noise((311, 512, 3))], pad=0)
    assert (tall[:100] == 32).all() and (tall[411:] == 32).all() and tall.shape == (512, 512, 3)
    grey = np.linspace(0, 1, 64 * 48).reshape(64, 48)
    pics = [grey, noise((20, 30, 1)), noise((30, 20, 4))]
    assert np.array_equal(viz.contact_sheet(pics, cols=2, thumb=40, pad=3, background=7),
                          ref.reference_contact_sheet(pics, cols=2, thumb=40, pad=3, background=7))


def test_contact_sheet_errors():
    with pytest.raises(TypeError):
        viz.contact_sheet(iter([noise((4, 4, 3))]))
    with pytest.raises(TypeError):
        viz.contact_sheet([], cols="4")
    with pytest.raises(ValueError, match="broadcast"):
        viz.contact_sheet([noise((4, 4, 2))])
    for kw in ({"thumb": 0}, {"pad": -1}, {"background": 256}, {"background": -1}):
        with pytest.raises(ValueError, match="contact_sheet"):
            viz.contact_sheet([noise((4, 4, 3))], **kw)


def test_side_by_side_layout():
    left, right = noise((100, 120, 3), 1), noise((80, 90, 3), 2)
    out = viz.side_by_side(left, right)
    assert out.shape == (136, 218, 3)
    assert np.array_equal(out[36:136, :120], left) and np.array_equal(out[36:116, 128:], right)
    assert (out[116:, 128:] == 24).all() and (out[36:, 120:128] == 240).all()
    assert np.array_equal(out, ref.reference_side_by_side(left, right))
    strip = np.full((36, 218, 3), 24, np.uint8)
    ref.ref_text(strip, "GT", (80, 23), (180, 180, 180), 0.5)
    ref.ref_text(strip, "PRED", (136, 23), (180, 180, 180), 0.5)
    assert np.array_equal(out[:36], strip)


@pytest.mark.parametrize("kw", [{"header": "epoch 3: val chip 17"}, {"header_h": 0, "header": "x"},
                                {"header_h": -5}, {"pad": 0}, {"header_h": 40.9, "pad": 3.5}, {"header_h": 1}])
@pytest.mark.parametrize("wl", [30, 120])
def test_side_by_side_matches_numpy_and_cv2(kw, wl):
    left, right = np.random.default_rng(wl).random((50, wl)), noise((60, 70, 4))
    got = viz.side_by_side(left, right, **kw)
    want = ref.reference_side_by_side(left, right, **{k: (int(v) if k != "header" else v) for k, v in kw.items()})
    assert np.array_equal(got, want) and not np.shares_memory(got, right)


def test_side_by_side_errors():
    with pytest.raises(TypeError):
        viz.side_by_side(noise((4, 4, 3)), noise((4, 4, 3)), header=None)
    with pytest.raises(ValueError, match="pad"):
        viz.side_by_side(noise((4, 4, 3)), noise((4, 4, 3)), pad=-1)
    with pytest.raises(ValueError):
        viz.side_by_side(noise((4, 4, 2)), noise((4, 4, 3)))
    with pytest.raises(IndexError):
        viz.side_by_side(np.zeros(4), noise((4, 4, 3)))


# ------------------------------------------------------------------ files

def test_to_bgr_and_from_bgr():
    rgb = np.array([[[1, 2, 3]]], np.uint8)
    out = viz.to_bgr(rgb)
    assert out.tolist() == [[[3, 2, 1]]] and out is not rgb and out.flags.c_contiguous
    assert viz.to_bgr(np.array([[[1, 2, 3, 4]]])).tolist() == [[[4, 3, 2, 1]]]
    grey = np.zeros((3, 4), np.uint16)
    assert viz.to_bgr(grey) is grey
    sliced = np.arange(24).reshape(4, 6)[:, ::2]
    got = viz.to_bgr(sliced)
    assert got.flags.c_contiguous and np.array_equal(got, sliced)
    two = np.arange(12).reshape(2, 3, 2)
    assert np.array_equal(viz.to_bgr(two), two)
    x = np.random.default_rng(0).random((5, 7, 3))[::-1, ::2]
    assert np.array_equal(viz.to_bgr(x), x[..., ::-1]) and np.array_equal(viz.from_bgr(viz.to_bgr(x)), x)
    assert np.array_equal(viz.from_bgr(x), viz.to_bgr(x))
    objects = np.array([[[1, "a", None]]], dtype=object)
    assert viz.to_bgr(objects).tolist() == [[[None, "a", 1]]]
    assert viz.to_bgr([[[1, 2, 3]]]).tolist() == [[[3, 2, 1]]]


def test_save_and_load_round_trip(tmp_path):
    img = noise((30, 40, 3))
    path = viz.save_rgb(tmp_path / "a" / "b" / "c.png", img)
    assert path == tmp_path / "a" / "b" / "c.png" and isinstance(path, pathlib.Path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    back = viz.load_rgb(str(path))
    assert back.dtype == np.uint8 and back.flags.c_contiguous and np.array_equal(back, img)
    assert np.array_equal(cv2.imread(str(path))[..., ::-1], img)

    bare = viz.save_rgb(str(tmp_path / "figure"), img)
    assert bare.name == "figure" and bare.read_bytes()[:4] == b"\x89PNG"
    jpg = viz.save_rgb(tmp_path / "x.jpg", img)
    assert jpg.read_bytes()[:2] == b"\xff\xd8"
    assert jpg.read_bytes() == cv2.imencode(".jpg", img[..., ::-1].copy())[1].tobytes()
    odd = viz.save_rgb(tmp_path / "ünï cödé" / "ß.png", img)
    assert np.array_equal(viz.load_rgb(odd), img)


def test_load_converts_grey_and_alpha(tmp_path):
    grey = noise((6, 7))
    cv2.imwrite(str(tmp_path / "g.png"), grey)
    g = viz.load_rgb(tmp_path / "g.png")
    assert g.shape == (6, 7, 3) and (g == grey[..., None]).all()
    bgra = noise((6, 7, 4))
    cv2.imwrite(str(tmp_path / "a.png"), bgra)
    assert np.array_equal(viz.load_rgb(tmp_path / "a.png"), bgra[..., 2::-1])


def test_file_errors(tmp_path):
    (tmp_path / "junk.png").write_bytes(b"not a picture")
    with pytest.raises(OSError, match="^cv2 could not decode " + str(tmp_path / "junk.png")):
        viz.load_rgb(str(tmp_path) + "//junk.png")
    with pytest.raises(FileNotFoundError):
        viz.load_rgb(tmp_path / "missing.png")
    # A file name that is no valid UTF-8 is named in the message as the host holds it.
    undecodable = tmp_path / "\udcff.png"
    undecodable.write_bytes(b"not a picture")
    with pytest.raises(OSError, match="^cv2 could not decode .*\udcff"):
        viz.load_rgb(undecodable)
    with pytest.raises(UnicodeEncodeError):
        viz.save_rgb(tmp_path / "x.\udcff", noise((4, 4, 3)))
    (tmp_path / "empty.png").write_bytes(b"")
    with pytest.raises(cv2.error):
        viz.load_rgb(tmp_path / "empty.png")
    with pytest.raises(cv2.error):
        viz.save_rgb(tmp_path / "new" / "x.unknown", noise((4, 4, 3)))
    assert (tmp_path / "new").is_dir() and not (tmp_path / "new" / "x.unknown").exists()
    with pytest.raises(cv2.error):
        viz.save_rgb(tmp_path / "two.png", noise((4, 4, 2)))
    with pytest.raises(cv2.error):
        viz.save_rgb(tmp_path / "flags.png", np.zeros((4, 4, 3), bool))


_SAVE_OVER_LIMIT = """
import resource, signal, sys
import numpy as np
from ostrel_trazel.data import viz
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
big = np.random.default_rng(1).integers(0, 256, (200, 200, 3), dtype=np.uint8)
try:
    viz.save_rgb(sys.argv[1], big)
except OSError as e:
    print(type(e).__name__, e.errno)
"""


def test_a_failed_save_keeps_the_picture_it_would_replace(tmp_path):
    # A file-size limit fails the write part-way, as a full disk does.
    target = tmp_path / "keep.png"
    viz.save_rgb(target, noise((8, 8, 3)))
    target.chmod(0o640)
    before = target.read_bytes()
    out = run_python(_SAVE_OVER_LIMIT.replace("sys.argv[1]", repr(str(target))))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["OSError", str(errno.EFBIG)]
    assert target.read_bytes() == before and sorted(tmp_path.iterdir()) == [target]
    viz.save_rgb(target, noise((9, 9, 3)))
    assert viz.load_rgb(target).shape == (9, 9, 3) and stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(tmp_path.iterdir()) == [target]


def test_a_save_that_cannot_replace_its_target_leaves_no_temporary_file(tmp_path):
    (tmp_path / "dir.png").mkdir()
    with pytest.raises(IsADirectoryError):
        viz.save_rgb(tmp_path / "dir.png", noise((4, 4, 3)))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir.png"]
    real = viz.save_rgb(tmp_path / "real.png", noise((4, 4, 3)))
    (tmp_path / "link.png").symlink_to(real)
    viz.save_rgb(tmp_path / "link.png", noise((5, 5, 3)))
    assert (tmp_path / "link.png").is_symlink() and viz.load_rgb(real).shape == (5, 5, 3)


@pytest.mark.parametrize("name_bytes, saves", [(255, True), (256, False)])
def test_save_under_a_name_at_the_length_limit(tmp_path, name_bytes, saves):
    # Only the target's name must fit: the temporary file's is no longer.
    target = tmp_path / ("n" * (name_bytes - 4) + ".png")
    if not saves:
        with pytest.raises(OSError) as err:
            viz.save_rgb(target, noise((4, 4, 3)))
        assert err.value.errno == errno.ENAMETOOLONG and err.value.filename == str(target)
        assert list(tmp_path.iterdir()) == []
        return
    viz.save_rgb(target, noise((4, 4, 3)))
    viz.save_rgb(target, noise((5, 5, 3)))
    assert viz.load_rgb(target).shape == (5, 5, 3) and list(tmp_path.iterdir()) == [target]


@pytest.mark.skipif(os.geteuid() != 0, reason="making a device node needs root")
def test_save_to_a_device_writes_into_it(tmp_path):
    null = tmp_path / "null.png"
    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # the same device as /dev/null
    (tmp_path / "link.png").symlink_to(null)
    for path in (null, tmp_path / "link.png"):
        viz.save_rgb(path, noise((4, 4, 3)))
        assert stat.S_ISCHR(null.lstat().st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.png", "null.png"]


def test_save_to_a_socket_fails_as_a_plain_write(tmp_path):
    path = tmp_path / "s.png"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))
        with pytest.raises(OSError) as plain:
            path.write_bytes(b"x")
        with pytest.raises(OSError) as err:
            viz.save_rgb(path, noise((4, 4, 3)))
        assert (type(err.value), str(err.value)) == (type(plain.value), str(plain.value))
        assert err.value.errno == errno.ENXIO and stat.S_ISSOCK(path.lstat().st_mode)
        assert [p.name for p in tmp_path.iterdir()] == ["s.png"]
