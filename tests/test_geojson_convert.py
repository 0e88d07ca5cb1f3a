"""GIS vector converter: picture files, the conversion pipeline, whole-image and tiled emission."""
import collections
import errno
import json
import os
import pathlib
import resource
import signal
import threading
import warnings
import weakref

import cv2
import numpy as np
import pytest
import rasterio
import shapefile
from pyproj import Transformer
from rasterio.transform import from_origin

from ostrel_trazel.data import geo
from ostrel_trazel.data.converters import geojson as gj
from ostrel_trazel.data.trazel_json import TrazelAnnotation, TrazelDoc
from ostrel_trazel.labelspace import LabelSpace
from tests.loading import UNDER_A_TASK_LIMIT, run_python

UTM = "EPSG:32632"
ORIGIN = (500000.0, 4000100.0)  # top-left corner of the test rasters, 1 m pixels


@pytest.fixture(scope="module")
def ls():
    return LabelSpace.load("lines")


def make_tif(path, W=200, H=100, crs=UTM, georeferenced=True, count=3, dtype="uint8"):
    rng = np.random.default_rng(1)
    data = (rng.random((count, H, W)) * 200 + 20).astype(dtype)
    kw = dict(crs=crs, transform=from_origin(*ORIGIN, 1.0, 1.0)) if georeferenced else {}
    path.parent.mkdir(parents=True, exist_ok=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with rasterio.open(path, "w", driver="GTiff", width=W, height=H, count=count, dtype=dtype, **kw) as ds:
            ds.write(data)
    return path


def px_to_utm(points):
    p = np.asarray(points, dtype=float)
    return np.column_stack([ORIGIN[0] + p[:, 0], ORIGIN[1] - p[:, 1]]).tolist()


def feature(coords, cls="road", kind="LineString", **props):
    return {"type": "Feature", "properties": {"class": cls, **props}, "geometry": {"type": kind, "coordinates": coords}}


def write_fc(path, *features, crs=UTM):
    obj = {"type": "FeatureCollection", "features": list(features)}
    if crs:
        obj["crs"] = {"type": "name", "properties": {"name": crs}}
    path.write_text(json.dumps(obj))
    return path


def parent(points, cid=1, attrs=None, id_=0):
    return TrazelAnnotation(id=id_, image_id=-1, category_id=cid, points=np.asarray(points, dtype=float),
                            attributes={"feature": id_} if attrs is None else attrs, parent_annotation_id=id_)


def new_doc(ls):
    return TrazelDoc.new(ls.categories_json(), source="geojson", labelspace=ls.name)


# ---------------------------------------------------------------- picture files


def test_write_image_creates_folders_and_replaces(tmp_path):
    img = np.zeros((6, 8, 3), np.uint8)
    img[..., 0] = 200  # red
    target = tmp_path / "a" / "b" / "x.png"
    gj._write_image(img, target)
    back = cv2.imdecode(np.frombuffer(target.read_bytes(), np.uint8), cv2.IMREAD_COLOR)
    assert np.array_equal(back[..., ::-1], img)
    img2 = np.full((3, 3, 3), 7, np.uint8)
    gj._write_image(img2, str(target))
    back = cv2.imdecode(np.frombuffer(target.read_bytes(), np.uint8), cv2.IMREAD_COLOR)
    assert back.shape == (3, 3, 3)
    assert sorted(os.listdir(target.parent)) == ["x.png"]


def test_write_image_jpeg_and_strided_input(tmp_path):
    img = np.ascontiguousarray(np.random.default_rng(0).integers(0, 255, (20, 30, 3), dtype=np.uint8))
    gj._write_image(img[:, ::2], tmp_path / "x.jpg")
    data = (tmp_path / "x.jpg").read_bytes()
    assert data[:2] == b"\xff\xd8"
    assert cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR).shape == (20, 15, 3)


@pytest.mark.parametrize("img, name", [(np.zeros((4, 4, 3), np.uint8), "x.nope"), (np.zeros((4, 4, 2), np.uint8), "x.png"),
                                       (np.zeros((4, 4, 3), np.float64), "x.png"),
                                       (np.zeros((0, 4, 3), np.uint8), "x.png")])
def test_write_image_codec_errors_pass_through(tmp_path, img, name):
    with pytest.raises(cv2.error):
        gj._write_image(img, tmp_path / "d" / name)
    assert (tmp_path / "d").is_dir() and os.listdir(tmp_path / "d") == []


def test_write_image_encoder_failure(tmp_path, monkeypatch):
    class RefusingCodec:
        COLOR_RGB2BGR = cv2.COLOR_RGB2BGR
        error = cv2.error

        @staticmethod
        def cvtColor(img, code):
            return img

        @staticmethod
        def imencode(ext, img):
            return False, None

    monkeypatch.setattr(gj, "cv2", RefusingCodec)
    target = tmp_path / "d" / "x.png"
    with pytest.raises(gj.ConverterError) as err:
        gj._write_image(np.zeros((4, 4, 3), np.uint16), target)
    assert str(err.value) == f"cannot encode {target}"
    assert os.listdir(tmp_path / "d") == []


def test_write_image_blocked_folder(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        gj._write_image(np.zeros((2, 2, 3), np.uint8), tmp_path / "file" / "x.png")


def test_relpath(tmp_path, monkeypatch):
    root = tmp_path / "root"
    (root / "a").mkdir(parents=True)
    (tmp_path / "sib").mkdir()
    assert gj._relpath(root / "a" / "b.png", root) == "a/b.png"
    assert gj._relpath(root, root) == "."
    assert gj._relpath(tmp_path / "sib" / "f.tif", root) == "../sib/f.tif"
    monkeypatch.chdir(root)
    assert gj._relpath("a/b.png", ".") == "a/b.png"
    assert gj._relpath("../sib/f.tif", str(root / "a")) == "../../sib/f.tif"
    os.symlink(tmp_path / "sib", root / "link")
    assert gj._relpath(root / "link" / "f.tif", root) == "../sib/f.tif"


# --------------------------------------------------------------------- pipeline


@pytest.mark.parametrize("kwargs, message", [
    ({}, "convert_geo needs a raster (GeoTIFF) or an image + bounds"),
    (dict(raster="r.tif", image="i.png"), "pass either raster or image, not both"),
    (dict(raster="r.tif", image="i.png", bounds={"west": 0}), "pass either raster or image, not both"),
    (dict(image="missing.png"), "image needs a bounds file/dict (or pass a georeferenced raster)"),
])
def test_source_errors_before_any_read(tmp_path, ls, kwargs, message):
    with pytest.raises(gj.ConverterError) as err:
        gj.convert_geo(tmp_path / "missing.geojson", ls, tmp_path / "out", **kwargs)
    assert str(err.value) == message
    assert not (tmp_path / "out").exists()


def test_argument_kinds(tmp_path, ls):
    with pytest.raises(TypeError):
        gj.convert_geo("v.geojson", ls, tmp_path, raster="r.tif", bounds_crs=None)
    with pytest.raises(TypeError):
        gj.convert_geo("v.geojson", ls, None, raster="r.tif")


def test_reprojected_conversion(tmp_path, ls):
    tif = make_tif(tmp_path / "in" / "scene.tif")
    to_ll = Transformer.from_crs(UTM, "EPSG:4326", always_xy=True)
    px = np.array([[10.0, 10.0], [150.0, 50.0], [190.0, 90.0]])
    utm = np.array(px_to_utm(px))
    lon, lat = to_ll.transform(utm[:, 0], utm[:, 1])
    vec = write_fc(tmp_path / "v.geojson", feature(np.column_stack([lon, lat]).tolist()), crs=None)
    r = gj.convert_geo(vec, "lines", tmp_path / "out", raster=tif)
    assert (r.n_images, r.n_annotations, r.warnings) == (1, 1, [])
    np.testing.assert_allclose(r.doc.annotations[0].points, px, atol=1e-6)
    rec = r.doc.info["conversion"]
    assert (rec["vector_crs"], rec["raster_crs"], rec["raster_size"], rec["raster_bands"], rec["raster_dtype"]) == (
        "EPSG:4326", UTM, [200, 100], 3, "uint8")
    image = r.doc.images[0]
    assert (image.file_name, image.source, image.group, image.width, image.height) == (
        "scene.png", "scene.tif", "scene", 200, 100)
    assert (tmp_path / "out" / "scene.png").is_file()
    assert r.per_class["road"] == 1 and rec["per_class"] is r.per_class


def test_parent_lines_attributes_and_counts(tmp_path, ls):
    tif = make_tif(tmp_path / "scene.tif")
    vec = write_fc(
        tmp_path / "v.geojson",
        feature(px_to_utm([[5, 5], [60, 5]])),                                     # 0: one line, label = name
        feature([0, 0], kind="Point"),                                             # 1: point, label unread
        feature(px_to_utm([[5, 20], [60, 20]]), cls="nowhere"),                    # 2: unresolved label
        feature([px_to_utm([[30, 30], [30, 30]]), px_to_utm([[5, 40], [80, 40]])],
                cls=" Road ", kind="MultiLineString"),                             # 3: degenerate part 0
        feature(px_to_utm([[5, 60], [60, 60]]), cls=None),                         # 4: no label
        feature([px_to_utm([[5, 70], [60, 70]]), px_to_utm([[5, 80], [60, 80]])],
                cls="rail", kind="MultiLineString"),                               # 5: two parts
    )
    r = gj.convert_geo(vec, ls, tmp_path / "out", raster=tif)
    rec = r.doc.info["conversion"]
    assert (rec["n_features"], rec["n_features_used"], rec["n_parent_lines"]) == (6, 3, 4)
    assert [a.attributes for a in r.doc.annotations] == [
        {"feature": 0}, {"feature": 3, "part": 1, "label": "Road"}, {"feature": 5, "part": 0},
        {"feature": 5, "part": 1}]
    assert r.skipped == collections.Counter(
        {"point": 1, "ignored_label:nowhere": 1, "degenerate": 1, "no_label": 1})
    assert rec["skipped"] == dict(r.skipped) and type(rec["skipped"]) is dict and rec["skipped"] is not r.skipped
    assert list(rec) == ["vectors", "raster", "vector_crs", "raster_crs", "raster_size", "raster_bands",
                         "raster_dtype", "n_features", "n_features_used", "n_parent_lines", "n_images",
                         "n_annotations", "per_class", "skipped", "options"]
    assert rec["options"] == gj.GeoConvertOptions().to_dict()
    assert r.doc.info["source"] == "geojson"


def test_raster_without_crs_or_geotransform(tmp_path, ls):
    tif = make_tif(tmp_path / "a" / "b" / "scene.tif", georeferenced=False)
    vec = write_fc(tmp_path / "v.json", feature([[5, 5], [60, 30]]), crs="EPSG:4326")
    r = gj.convert_geo(vec, ls, tmp_path / "out", raster=tif)
    assert r.warnings == ["scene.tif: raster has no CRS; vectors are assumed to share its frame",
                          "scene.tif: raster has no geotransform; treating pixel frame as world frame"]
    assert r.doc.annotations[0].points.tolist() == [[5, 5], [60, 30]]


def test_reprojection_function_applied_to_every_part(tmp_path, ls, monkeypatch):
    tif = make_tif(tmp_path / "scene.tif")
    vec = write_fc(tmp_path / "v.geojson", feature([px_to_utm([[5, 5], [60, 5]]), px_to_utm([[5, 9], [60, 9]])],
                                                   kind="MultiLineString"))
    calls, applied = [], []

    def fake_reproject(a, b):
        calls.append((a, b))
        return lambda pts: applied.append(len(pts)) or np.asarray(pts)

    monkeypatch.setattr(gj, "reproject_fn", fake_reproject)
    gj.convert_geo(vec, ls, tmp_path / "out", raster=tif)
    assert calls == [(UTM, UTM)] and applied == [2, 2]


def test_shapefile_source_and_tiled_record(tmp_path, ls):
    tif = make_tif(tmp_path / "scene.tif")
    with shapefile.Writer(str(tmp_path / "roads"), shapeType=shapefile.POLYLINE) as w:
        w.field("class", "C")
        w.line([px_to_utm([[5, 5], [190, 90]])])
        w.record("road")
    os.rename(tmp_path / "roads.shp", tmp_path / "roads.SHP")
    opts = gj.GeoConvertOptions(tile=True, chip=64, overlap=0, neg_keep=0.0, assume_vector_crs=UTM)
    r = gj.convert_geo(str(tmp_path / "roads.SHP"), ls, tmp_path / "out", opts=opts, raster=str(tif))
    rec = r.doc.info["conversion"]
    assert r.doc.info["source"] == "shapefile"
    assert list(rec)[-3:] == ["options", "chips", "empty_chips_kept"]
    assert rec["chips"] == r.n_images > 0 and rec["empty_chips_kept"] == 0
    assert all(a.category_id == 1 for a in r.doc.annotations)


def test_picture_with_bounds(tmp_path, ls):
    img = tmp_path / "pics" / "photo.png"
    gj._write_image(np.zeros((50, 100, 3), np.uint8), img)
    bounds = {"west": 10.0, "south": 50.0, "east": 11.0, "north": 50.5}
    vec = write_fc(tmp_path / "v.geojson", feature([[10.1, 50.4], [10.9, 50.1]]), crs=None)
    r = gj.convert_geo(vec, ls, tmp_path / "out", image=img, bounds=bounds)
    assert r.doc.images[0].file_name == "../pics/photo.png"
    assert not (tmp_path / "out" / "photo.png").exists()
    np.testing.assert_allclose(r.doc.annotations[0].points, [[10, 10], [90, 40]], atol=1e-9)
    rec = r.doc.info["conversion"]
    assert (rec["raster_bands"], rec["raster_dtype"], rec["raster_crs"]) == (3, "uint8", "EPSG:4326")
    bfile = tmp_path / "b.json"
    bfile.write_text(json.dumps({"bounds": [0, 0, 100, 50]}))
    vec2 = write_fc(tmp_path / "w.geojson", feature([[10, 40], [90, 10]]), crs="EPSG:3857")
    r2 = gj.convert_geo(vec2, ls, tmp_path / "out", image=img, bounds=str(bfile), bounds_crs="EPSG:3857")
    np.testing.assert_allclose(r2.doc.annotations[0].points, [[10, 10], [90, 40]], atol=1e-6)


def test_empty_vector_file_still_emits(tmp_path, ls):
    tif = make_tif(tmp_path / "scene.tif", W=20, H=10)
    vec = write_fc(tmp_path / "v.geojson")
    r = gj.convert_geo(vec, ls, tmp_path / "out", raster=tif)
    rec = r.doc.info["conversion"]
    assert (rec["n_features"], rec["n_parent_lines"], r.n_images, r.n_annotations) == (0, 0, 1, 0)


# -------------------------------------------------------------- whole image


def emit_whole(ls, tmp_path, lines, src=None, dtype="uint8", W=100, H=50, **opts):
    doc, skipped = new_doc(ls), collections.Counter()
    src = src or make_tif(tmp_path / "scene.tif", W=W, H=H)
    georef = geo.read_raster_georef(src)[0]
    gj._emit_whole(doc, lines, src, georef, W, H, gj.GeoConvertOptions(**opts), tmp_path / "out", skipped, dtype)
    return doc, skipped


@pytest.mark.parametrize("points, pieces, cuts, counts", [
    ([[0, 10], [100, 0], [50, 50]], 1, [(False, False)], {}),
    ([[120, 10], [150, 10]], 0, [], {"outside_raster": 1}),
    ([[50, 10], [150, 10]], 1, [(False, True)], {"clipped_to_raster": 1}),
    ([[-50, 10], [150, 10]], 1, [(True, True)], {"clipped_to_raster": 1}),
    ([[50, 10], [150, 10], [150, 30], [50, 30]], 2, [(False, True), (True, False)], {"clipped_to_raster": 1}),
    ([[95, 10], [105, 10], [105, 20], [95, 20]], 0, [], {"clipped_to_raster": 1, "short": 2}),
    ([[10, 10], [15, 10]], 0, [], {"short": 1}),
    ([[-5, 10], [0.0000001, 10], [60, 10]], 1, [(True, False)], {"clipped_to_raster": 1}),
    ([[0, 10], [60, 10], [60, 60]], 1, [(False, True)], {"clipped_to_raster": 1}),
])
def test_whole_clipping_and_cut_ends(tmp_path, ls, points, pieces, cuts, counts):
    doc, skipped = emit_whole(ls, tmp_path, [parent(points)])
    assert [tuple(a.cut_ends) for a in doc.annotations] == cuts
    assert len(doc.annotations) == pieces and dict(skipped) == counts
    assert [a.id for a in doc.annotations] == list(range(pieces))
    for a in doc.annotations:
        assert a.image_id == 0 and (a.points[:, 0] >= 0).all() and (a.points[:, 0] <= 100).all()


def test_whole_near_end_within_tolerance_is_uncut(tmp_path, ls):
    doc, _ = emit_whole(ls, tmp_path, [parent([[1e-7, 10], [60, 10], [60, 70]])])
    # every vertex but the last lies inside; the first end is the parent's own
    doc2, _ = emit_whole(ls, tmp_path, [parent([[-1e-7, 10], [60, 10]])])
    assert tuple(doc.annotations[0].cut_ends) == (False, True)
    assert tuple(doc2.annotations[0].cut_ends) == (False, False)


def test_whole_inside_line_keeps_array_and_copies_attributes(tmp_path, ls):
    lines = [parent([[1, 1], [50, 1]], attrs={"feature": 0}), parent([[50, 10], [150, 10], [150, 30], [50, 30]],
                                                                     attrs={"feature": 1, "part": 2}, id_=1)]
    doc, _ = emit_whole(ls, tmp_path, lines)
    a0, a1, a2 = doc.annotations
    assert a0.points is lines[0].points
    assert a1.attributes == a2.attributes == {"feature": 1, "part": 2}
    a1.attributes["x"] = 1
    assert "x" not in a2.attributes and "x" not in lines[1].attributes
    assert a0.parent_annotation_id is None


def test_whole_empty_lines_still_image(tmp_path, ls):
    doc, skipped = emit_whole(ls, tmp_path, [])
    assert [i.id for i in doc.images] == [0] and doc.annotations == [] and skipped == {}
    assert (tmp_path / "out" / "scene.png").is_file()


def test_whole_argument_kinds_before_any_work(tmp_path, ls):
    for args in [(tuple(), 10, 10, "uint8"), ([], "10", 10, "uint8"), ([], 10, 10, None)]:
        lines, W, H, dtype = args
        with pytest.raises(TypeError):
            gj._emit_whole(new_doc(ls), lines, tmp_path / "x.tif", None, W, H, gj.GeoConvertOptions(),
                           tmp_path / "out", collections.Counter(), dtype)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("name, dtype, keep, in_place", [
    ("src/scene.tif", "uint8", True, True),
    ("src/photo.JPG", "uint8", False, True),
    ("src/photo.png", "uint16", False, False),
    ("src/scene.tif", "uint8", False, False),
])
def test_whole_picture_reference_or_copy(tmp_path, ls, name, dtype, keep, in_place):
    src = tmp_path / name
    src.parent.mkdir(parents=True, exist_ok=True)
    if src.suffix == ".tif":
        make_tif(src, W=20, H=10)
    else:
        ok, buf = cv2.imencode(".png" if src.suffix == ".png" else ".jpg", np.zeros((10, 20, 3), np.dtype(dtype)))
        src.write_bytes(buf.tobytes())
    doc, _ = emit_whole(ls, tmp_path, [], src=src, dtype=dtype, W=20, H=10, keep_raster=keep)
    if in_place:
        assert doc.images[0].file_name == "../" + name
        assert os.listdir(tmp_path / "out") == []
    else:
        assert doc.images[0].file_name == src.stem + ".png"
        assert (tmp_path / "out" / (src.stem + ".png")).is_file()


def test_whole_copy_never_overwrites_its_source(tmp_path, ls):
    src = tmp_path / "out" / "deep.png"
    src.parent.mkdir()
    ok, buf = cv2.imencode(".png", np.full((10, 20, 3), 40000, np.uint16))
    src.write_bytes(buf.tobytes())
    before = src.read_bytes()
    doc, _ = emit_whole(ls, tmp_path, [], src=src, dtype="uint16", W=20, H=10, stretch="none")
    assert src.read_bytes() == before
    assert doc.images[0].file_name == "deep_rgb8.png" and (tmp_path / "out" / "deep_rgb8.png").is_file()


# ------------------------------------------------------------------- tiled


def emit_tiled(ls, tmp_path, lines, W=200, H=100, **opts):
    doc, skipped = new_doc(ls), collections.Counter()
    src = tmp_path / "scene.tif"
    if not src.exists():
        make_tif(src, W=W, H=H)
    georef = geo.read_raster_georef(src)[0]
    counts = gj._emit_tiled(doc, lines, src, georef, W, H, gj.GeoConvertOptions(**opts), tmp_path / "out", skipped)
    return doc, skipped, counts


def test_tiled_records_names_and_groups(tmp_path, ls):
    lines = [parent([[10, 10], [190, 10]], id_=0), parent([[10, 5], [60, 5]], cid=2, id_=1)]
    doc, skipped, (n_chips, n_empty) = emit_tiled(ls, tmp_path, lines, chip=64, overlap=16, neg_keep=0.0,
                                                  chip_format="JPEG", group_block=100)
    grid = [(0, 0), (48, 0), (96, 0), (136, 0), (0, 36), (48, 36), (96, 36), (136, 36)]
    kept = [(0, 0), (48, 0), (96, 0), (136, 0)]
    assert (n_chips, n_empty) == (4, 0) and skipped == {"empty_chip_dropped": 4}
    assert [(i.parent["x0"], i.parent["y0"]) for i in doc.images] == kept
    first = doc.images[0]
    assert first.file_name == "chips/scene_x00000_y00000.jpg" and (first.width, first.height) == (64, 64)
    assert first.parent == {"image": "scene", "x0": 0, "y0": 0, "scale": 1.0}
    assert [i.group for i in doc.images] == ["scene/blk_0_0", "scene/blk_0_0", "scene/blk_0_0", "scene/blk_1_0"]
    assert first.geo["transform"][2] == ORIGIN[0] and doc.images[3].geo["transform"][2] == ORIGIN[0] + 136
    assert sorted(os.listdir(tmp_path / "out" / "chips")) == sorted(
        f"scene_x{x:05d}_y{y:05d}.jpg" for x, y in kept)
    assert all(g in grid for g in kept)
    # first chip: both lines, fragments in parent order, in chip pixels
    frags = doc.annotations_of(first.id)
    assert [f.parent_annotation_id for f in frags] == [0, 1]
    assert frags[0].points.tolist() == [[10, 10], [64, 10]] and tuple(frags[0].cut_ends) == (False, True)
    assert [a.id for a in doc.annotations] == list(range(len(doc.annotations)))


def test_tiled_keep_rate_and_seed(tmp_path, ls):
    lines = [parent([[10, 10], [60, 10]])]
    _, s0, c0 = emit_tiled(ls, tmp_path, lines, chip=32, overlap=0, neg_keep=0.0)
    _, s1, c1 = emit_tiled(ls, tmp_path, lines, chip=32, overlap=0, neg_keep=1.0)
    n_grid = 7 * 4
    assert c0 == (2, 0) and s0 == {"empty_chip_dropped": n_grid - 2}
    assert c1 == (n_grid, n_grid - 2) and s1 == {}
    doc_a, _, ca = emit_tiled(ls, tmp_path, lines, chip=32, overlap=0, neg_keep=0.5, seed=7)
    doc_b, _, cb = emit_tiled(ls, tmp_path, lines, chip=32, overlap=0, neg_keep=0.5, seed=7)
    assert ca == cb and [i.file_name for i in doc_a.images] == [i.file_name for i in doc_b.images]
    draws = np.random.default_rng(7).random(n_grid - 2)
    assert ca[1] == int((draws < 0.5).sum())


def test_tiled_nothing_emitted_warns(tmp_path, ls):
    with pytest.warns(UserWarning, match=r"^scene\.tif: no chips were emitted$"):
        doc, skipped, counts = emit_tiled(ls, tmp_path, [], W=100, H=60, chip=50, overlap=10, neg_keep=0.0)
    assert counts == (0, 0) and doc.images == [] and skipped == {"empty_chip_dropped": 6}
    assert (tmp_path / "out" / "chips").is_dir() and os.listdir(tmp_path / "out" / "chips") == []


def test_tiled_short_fragments_count_as_empty(tmp_path, ls):
    lines = [parent([[60, 10], [66, 10]])]  # 6 px inside any chip, below min_length_px
    doc, skipped, counts = emit_tiled(ls, tmp_path, lines, W=100, H=50, chip=50, overlap=0, neg_keep=1.0)
    assert counts == (2, 2) and doc.annotations == []


def test_tiled_edge_origin_and_group_block(tmp_path, ls, monkeypatch):
    monkeypatch.setattr(gj, "make_grid", lambda W, H, chip, overlap: [(123456, 7), (-3, 0)])
    doc, _, counts = emit_tiled(ls, tmp_path, [], W=50, H=50, chip=16, overlap=0, neg_keep=1.0, group_block=0)
    assert counts == (2, 2)
    assert [i.file_name for i in doc.images] == ["chips/scene_x123456_y00007.png", "chips/scene_x-0003_y00000.png"]
    assert [i.group for i in doc.images] == ["scene/blk_123456_7", "scene/blk_-3_0"]


def test_tiled_closes_dataset_on_failure(tmp_path, ls, monkeypatch):
    make_tif(tmp_path / "scene.tif", W=64, H=64)
    closed = []

    class Dataset:
        def __init__(self, ds):
            self.ds = ds

        def close(self):
            closed.append(True)
            self.ds.close()

    real_open = geo._open
    monkeypatch.setattr(geo, "_open", lambda src: (Dataset(real_open(src)[0]), True))
    monkeypatch.setattr(gj, "compute_stretch", lambda ds, bands: None)

    def broken(*args, **kwargs):
        raise RuntimeError("window")

    monkeypatch.setattr(gj, "read_raster_window", broken)
    with pytest.raises(RuntimeError, match="window"):
        emit_tiled(ls, tmp_path, [], W=64, H=64, chip=32, overlap=0, neg_keep=1.0)
    assert closed == [True]


def test_tiled_fragment_attributes_copied(tmp_path, ls):
    line = parent([[5, 5], [45, 5]], attrs=None)
    line.attributes = None
    doc, _, _ = emit_tiled(ls, tmp_path, [line], W=50, H=50, chip=50, overlap=0, neg_keep=0.0)
    assert doc.annotations[0].attributes == {}
    line2 = parent([[5, 5], [45, 5]], attrs={"feature": 3})
    doc2, _, _ = emit_tiled(ls, tmp_path, [line2], W=50, H=50, chip=50, overlap=0, neg_keep=0.0)
    assert doc2.annotations[0].attributes == {"feature": 3}
    assert doc2.annotations[0].attributes is not line2.attributes


@pytest.mark.parametrize("chip_dir", ["../outside", "/tmp/elsewhere", "a/../../b"])
def test_tiled_pictures_stay_inside_out_dir(tmp_path, ls, chip_dir):
    with pytest.raises(gj.ConverterError, match="chip_dir must be a folder inside the output folder"):
        emit_tiled(ls, tmp_path, [], W=32, H=32, chip=32, overlap=0, neg_keep=1.0, chip_dir=chip_dir)
    assert not (tmp_path / "outside").exists()


def test_tiled_nested_and_empty_chip_dir(tmp_path, ls):
    doc, _, _ = emit_tiled(ls, tmp_path, [], W=32, H=32, chip=32, overlap=0, neg_keep=1.0, chip_dir="a/b")
    assert doc.images[0].file_name == "a/b/scene_x00000_y00000.png"
    assert (tmp_path / "out" / "a" / "b" / "scene_x00000_y00000.png").is_file()
    doc, _, _ = emit_tiled(ls, tmp_path, [], W=32, H=32, chip=32, overlap=0, neg_keep=1.0, chip_dir="")
    assert doc.images[0].file_name == "scene_x00000_y00000.png"
    assert (tmp_path / "out" / "scene_x00000_y00000.png").is_file()


def test_tiled_candidates_are_the_lines_whose_boxes_meet_the_chip(tmp_path, ls, monkeypatch):
    rng = np.random.default_rng(3)
    lines = [parent(rng.uniform(-40, 240, (3, 2)) * [1, 0.5], id_=i) for i in range(60)]
    lines += [parent([[64, 10], [64, 20]], id_=60),        # on a chip border: touches both chips
              parent([[-500, -500], [900, 600]], id_=61),  # box over the whole raster
              parent([[300, 10], [400, 20]], id_=62)]      # right of the raster
    seen = {}

    def record(cands, x0, y0, w, h, W, H, min_length):
        seen[(x0, y0)] = [c.id for c in cands]
        return []

    monkeypatch.setattr(gj, "chip_annotations", record)
    with pytest.warns(UserWarning, match="no chips were emitted"):
        emit_tiled(ls, tmp_path, lines, chip=64, overlap=16, neg_keep=0.0)
    boxes = np.array([[*l.points.min(0), *l.points.max(0)] for l in lines])
    grid = gj.make_grid(200, 100, 64, 16)
    assert len(grid) == 8
    for x0, y0 in grid:
        x1, y1 = min(x0 + 64, 200), min(y0 + 64, 100)
        hit = (boxes[:, 0] <= x1) & (boxes[:, 2] >= x0) & (boxes[:, 1] <= y1) & (boxes[:, 3] >= y0)
        assert seen.get((x0, y0), []) == np.flatnonzero(hit).tolist()
    assert 60 in seen[(0, 0)] and 60 in seen[(48, 0)] and 61 in seen[(136, 36)]


def test_tiled_index_on_a_large_raster(tmp_path, ls, monkeypatch):
    make_tif(tmp_path / "scene.tif", W=32, H=32)
    monkeypatch.setattr(gj, "make_grid", lambda W, H, chip, overlap: [(0, 0), (99990, 99990), (50000, 3)])
    lines = [parent([[99995, 99991], [99999, 99999]], id_=0), parent([[2, 2], [9, 9]], id_=1),
             parent([[49990, 5], [50001, 5]], id_=2)]
    doc, _, counts = emit_tiled(ls, tmp_path, lines, W=100000, H=100000, chip=10, overlap=0, neg_keep=0.0,
                                min_length_px=0.5)
    assert counts == (3, 0)
    assert [a.parent_annotation_id for a in doc.annotations] == [1, 0, 2]
    assert doc.annotations[2].points.tolist() == [[0, 2], [1, 2]]


# ------------------------------------------------- lists changed while walked

# A raster and the emitters' arguments in a fresh interpreter, in the test's
# folder TMP: a crash there is a failed test, not a lost run.
SCENE = """
import collections, faulthandler, json, pathlib, warnings
faulthandler.enable()
import numpy as np, rasterio
from rasterio.transform import from_origin
from ostrel_trazel.data import geo
from ostrel_trazel.data.converters import geojson as gj
from ostrel_trazel.data.trazel_json import TrazelDoc
from ostrel_trazel.labelspace import LabelSpace

tmp = pathlib.Path(TMP)
src = tmp / "scene.tif"
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    with rasterio.open(src, "w", driver="GTiff", width=200, height=100, count=3, dtype="uint8",
                       crs="EPSG:32632", transform=from_origin(500000.0, 4000100.0, 1.0, 1.0)) as ds:
        ds.write(np.full((3, 100, 200), 90, np.uint8))
ls = LabelSpace.load("lines")
doc = TrazelDoc.new(ls.categories_json(), source="geojson", labelspace=ls.name)
georef = geo.read_raster_georef(src)[0]
"""

EMIT_WITH_A_CLEARING_RECORD = SCENE + """
class Record:
    category_id, attributes, parent_annotation_id = 1, {}, 0
    points = np.array([[10.0, 10.0], [90.0, 10.0]])

class Clearing(Record):
    @property
    def points(self):
        lines.clear()
        [bytearray(64) for _ in range(2000)]
        return Record.points

lines = [Clearing()] + [Record() for _ in range(300)]
if EMITTER == "whole":
    gj._emit_whole(doc, lines, src, georef, 200, 100, gj.GeoConvertOptions(), tmp / "out",
                   collections.Counter(), "uint8")
else:
    gj._emit_tiled(doc, lines, src, georef, 200, 100, gj.GeoConvertOptions(chip=64, overlap=0), tmp / "out",
                   collections.Counter())
print(len(lines), len(doc.annotations))
"""


@pytest.mark.parametrize("emitter, annotations", [("whole", 301), ("tiled", 602)])
def test_emitters_walk_the_records_they_were_given(tmp_path, emitter, annotations):
    # The first record's points property empties the caller's list: the
    # emitter still sees all 301 records (tiled: each in two chips).
    r = run_python(f"TMP = {str(tmp_path)!r}\nEMITTER = {emitter!r}\n" + EMIT_WITH_A_CLEARING_RECORD)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", str(annotations)]


CONVERT_WITH_A_CLEARING_REPROJECTION = SCENE + """
vec = tmp / "lines.geojson"
vec.write_text(json.dumps({"type": "FeatureCollection",
    "crs": {"type": "name", "properties": {"name": "EPSG:32632"}},
    "features": [{"type": "Feature", "properties": {"class": "road"}, "geometry": {"type": "LineString",
                  "coordinates": [[500010.0, 4000090.0], [500090.0, 4000090.0]]}}]}))
parts = []

def explode_lines(geom):
    parts[:] = [np.array([[500010.0, 4000090.0], [500090.0, 4000090.0]]) for _ in range(300)]
    return parts

def reproject_fn(a, b):
    def reproject(p):
        if len(parts) == 300:
            parts.clear()
            [bytearray(64) for _ in range(2000)]
        return p
    return reproject

gj.explode_lines, gj.reproject_fn = explode_lines, reproject_fn
print(gj.convert_geo(vec, "lines", tmp / "out", raster=src).n_annotations)
"""


def test_conversion_walks_the_parts_explode_lines_returned(tmp_path):
    # A replaced explode_lines keeps its list, which the reprojection empties.
    r = run_python(f"TMP = {str(tmp_path)!r}\n" + CONVERT_WITH_A_CLEARING_REPROJECTION)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["300"]


# ------------------------------------------------- chip pictures encoded on threads


def tiled_outcome(ls, tmp_path, monkeypatch, threads, fail=None, **opts):
    """Everything a tiled emission leaves: the files and their bytes, the
    document, the skip counts and the error, with the chip pictures encoded
    on `threads` threads (1: on the caller's thread, one after the other)."""
    root = tmp_path / f"t{threads}"
    src = root / "scene.tif"
    make_tif(src, W=200, H=100)
    lines = [parent([[10, 10], [190, 90]], id_=0), parent([[5, 60], [120, 62]], cid=2, id_=1)]
    doc, skipped = new_doc(ls), collections.Counter()
    georef = geo.read_raster_georef(src)[0]
    error = None
    with monkeypatch.context() as mp:
        mp.setenv("OSTREL_TRAZEL_ENCODE_THREADS", str(threads))
        if fail:
            fail(mp)
        try:
            gj._emit_tiled(doc, lines, src, georef, 200, 100, gj.GeoConvertOptions(**opts), root / "out", skipped)
        except BaseException as e:  # noqa: BLE001 - compared below
            error = (type(e), str(e))
    out = root / "out"
    files = {str(p.relative_to(out)): p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()}
    records = [i.to_dict() for i in doc.images] + [a.to_dict() for a in doc.annotations]
    return files, json.dumps(records, sort_keys=True, default=str), dict(skipped), error


def failing_at(name, k, error):
    """Replaces the converter's binding `name` by one whose k-th call raises."""
    def install(monkeypatch):
        real, calls = getattr(gj, name), []

        def wrapper(*args, **kwargs):
            calls.append(1)
            if len(calls) == k:
                raise error
            return real(*args, **kwargs)

        monkeypatch.setattr(gj, name, wrapper)
    return install


def jpeg_too_tall_at(k):
    """The k-th window is a picture too tall for JPEG: OpenCV refuses it."""
    def install(monkeypatch):
        real, calls = gj.read_raster_window, []

        def window(*args, **kwargs):
            calls.append(1)
            return np.zeros((70000, 1, 3), np.uint8) if len(calls) == k else real(*args, **kwargs)

        monkeypatch.setattr(gj, "read_raster_window", window)
    return install


@pytest.mark.parametrize("fmt", ["png", "jpeg"])
@pytest.mark.parametrize("fail", [
    None,
    jpeg_too_tall_at(9),
    failing_at("read_raster_window", 12, RuntimeError("window 12")),
    failing_at("chip_annotations", 3, RuntimeError("tiling")),
    failing_at("TrazelImage", 7, ValueError("record 7")),
], ids=["complete", "encoder-error", "read-error", "tiling-error", "record-error"])
def test_threaded_chips_leave_what_the_serial_walk_leaves(tmp_path, ls, monkeypatch, fmt, fail):
    opts = dict(chip=32, overlap=4, neg_keep=0.5, seed=3, chip_format=fmt)
    serial = tiled_outcome(ls, tmp_path, monkeypatch, 1, fail, **opts)
    threaded = tiled_outcome(ls, tmp_path, monkeypatch, 4, fail, **opts)
    assert threaded == serial
    files, _, skipped, error = serial
    assert not any(name.endswith(".tmp") for name in files)
    if fail is None:
        assert error is None and len(files) > 8 and skipped["empty_chip_dropped"] > 0
    elif fmt == "jpeg" or fail.__qualname__.startswith("failing_at"):
        assert error is not None


def chip_write_failing_at(k, how, name):
    """The write of the k-th picture, `name`, fails: a folder at its path, a file-size
    limit reached part-way through its bytes (as a full disk is), or an interrupt as it
    starts. Each picture's folder is made (again) just before the picture is written."""
    def install(monkeypatch):
        real, calls = pathlib.Path.mkdir, []

        def mkdir(folder, *args, **kwargs):
            if folder.is_dir():  # not the walk's first, which makes it
                calls.append(folder)
            real(folder, *args, **kwargs)
            if len(calls) != k:
                return
            if how == "folder":
                real(folder / pathlib.PurePath(name).name)
            elif how == "full":
                resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
            else:
                raise KeyboardInterrupt

        monkeypatch.setattr(pathlib.Path, "mkdir", mkdir)
    return install


@pytest.fixture
def file_size_limit_restored():
    """A callable that restores the file-size limit of the process, called at the end too.
    Going beyond the limit then fails the write (EFBIG) instead of raising SIGXFSZ."""
    limit, handler = resource.getrlimit(resource.RLIMIT_FSIZE), signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    restore = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, limit)  # noqa: E731
    yield restore
    restore()
    signal.signal(signal.SIGXFSZ, handler)


@pytest.mark.parametrize("how, error", [("folder", IsADirectoryError), ("full", OSError),
                                        ("interrupt", KeyboardInterrupt)])
@pytest.mark.parametrize("threads", [1, 4])
def test_a_failed_chip_write_leaves_no_temporary_file(tmp_path, ls, monkeypatch, file_size_limit_restored, threads,
                                                       how, error):
    opts = dict(chip=32, overlap=4, neg_keep=1.0)
    complete, records, _, _ = tiled_outcome(ls, tmp_path / "complete", monkeypatch, threads, **opts)
    fifth = json.loads(records)[4]["file_name"]
    files, records, _, got = tiled_outcome(ls, tmp_path, monkeypatch, threads, chip_write_failing_at(5, how, fifth),
                                           **opts)
    file_size_limit_restored()
    assert got[0] is error
    if how == "full":
        assert got[1] == "[Errno 27] File too large"
    assert sorted(files) == sorted(json.loads(records)[i]["file_name"] for i in range(4))
    assert fifth not in files and all(complete[name] == data for name, data in files.items())


def jobs_at_each_write(ls, tmp_path, monkeypatch, chip):
    """Ten chips of side `chip` encoded on four threads: for each picture written, the
    pictures in the pool's hands (handed over and not yet written, the one being written
    included). The windows are small stand-ins, slow to encode; a window still alive is
    one the walk holds itself, not yet handed over."""
    src = make_tif(tmp_path / "scene.tif")
    georef = geo.read_raster_georef(src)[0]
    rng = np.random.default_rng(0)
    windows, written, jobs = [], [], []

    def read_window(*args, **kwargs):
        img = rng.integers(0, 255, (400, 400, 3), dtype=np.uint8)
        windows.append(weakref.ref(img))
        return img

    real = pathlib.Path.mkdir

    def mkdir(folder, *args, **kwargs):  # each picture's folder, made just before the picture is written
        if windows:  # not the walk's own, before the first window
            held = sum(w() is not None for w in windows)
            jobs.append(len(windows) - len(written) - held)
            written.append(folder)
        return real(folder, *args, **kwargs)

    monkeypatch.setenv("OSTREL_TRAZEL_ENCODE_THREADS", "4")
    monkeypatch.setattr(gj, "read_raster_window", read_window)
    monkeypatch.setattr(pathlib.Path, "mkdir", mkdir)
    counts = gj._emit_tiled(new_doc(ls), [], src, georef, 10 * chip, chip,
                            gj.GeoConvertOptions(chip=chip, overlap=0, neg_keep=1.0), tmp_path / "out",
                            collections.Counter())
    assert counts == (10, 10)
    return jobs


# The pool holds at most 256 MiB of chips, each counted with its pixels (3 bytes a
# pixel) and the room for its encoded bytes (a little more than its pixels), and at
# most two pictures per thread; a chip above the budget is written before the next is read.
@pytest.mark.parametrize("chip, depth", [(512, 8), (4000, 2), (6000, 1), (7000, 0)])
def test_the_pool_holds_at_most_the_pictures_of_its_budget(tmp_path, ls, monkeypatch, chip, depth):
    jobs = jobs_at_each_write(ls, tmp_path, monkeypatch, chip)
    assert max(jobs) <= depth and len(jobs) == 10
    assert min(jobs) >= 1 if depth else max(jobs) == 0


def test_threaded_chips_from_several_python_threads_at_once(tmp_path, ls, monkeypatch):
    monkeypatch.setenv("OSTREL_TRAZEL_ENCODE_THREADS", "4")
    cases = [dict(chip=chip, overlap=4, neg_keep=1.0, chip_format=fmt)
             for chip in (24, 32, 40) for fmt in ("png", "jpg")]
    want = [tiled_outcome(ls, tmp_path / f"serial{i}", monkeypatch, 1, **c) for i, c in enumerate(cases)]
    got = [None] * len(cases)

    def emit(i):
        got[i] = tiled_outcome(ls, tmp_path / f"pooled{i}", monkeypatch, 4, **cases[i])

    threads = [threading.Thread(target=emit, args=(i,)) for i in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == want


def test_threaded_encoder_error_stops_at_its_chip(tmp_path, ls, monkeypatch):
    files, records, _, error = tiled_outcome(ls, tmp_path, monkeypatch, 4, jpeg_too_tall_at(5), chip=32, overlap=4,
                                             neg_keep=1.0, chip_format="jpg")
    assert error[0] is cv2.error and "65500" in error[1]
    written = sorted(files)
    assert len(written) == 4 and written == sorted(json.loads(records)[i]["file_name"] for i in range(4))


def test_threaded_pictures_are_the_codec_bytes_of_their_windows(tmp_path, ls, monkeypatch):
    files, records, _, _ = tiled_outcome(ls, tmp_path, monkeypatch, 8, chip=48, overlap=0, neg_keep=1.0)
    src = tmp_path / "t8" / "scene.tif"
    ds, _ = geo._open(src)
    sb = geo.compute_stretch(ds)
    for image in json.loads(records)[:len(files)]:
        window = geo.read_raster_window(ds, image["parent"]["x0"], image["parent"]["y0"], 48, 48, stretch_bounds=sb)
        ok, buf = cv2.imencode(".png", cv2.cvtColor(window, cv2.COLOR_RGB2BGR))
        assert files[image["file_name"]] == buf.tobytes()
    ds.close()


# The pool's threads under a process limit: the subprocess runs as an unprivileged
# user whose task count is held to what it has plus `spare`, so the pool starts
# fewer threads than asked (none with 0) and the chips must still all be written.
EMIT_UNDER_A_THREAD_LIMIT = SCENE + UNDER_A_TASK_LIMIT + """
import hashlib
os.chdir(tmp)  # the test's folder lies in folders of root's: the user reaches it from inside only
tmp, src = pathlib.Path("."), pathlib.Path(src.name)
become_unprivileged(tmp, src)

def emit(out, threads):
    os.environ["OSTREL_TRAZEL_ENCODE_THREADS"] = str(threads)
    d = TrazelDoc.new(ls.categories_json(), source="geojson", labelspace=ls.name)
    counts = gj._emit_tiled(d, [], src, georef, 200, 100, gj.GeoConvertOptions(chip=32, overlap=0, neg_keep=1.0),
                            tmp / out, collections.Counter())
    files = sorted((p.name, hashlib.sha1(p.read_bytes()).hexdigest()) for p in (tmp / out / "chips").iterdir())
    return counts, [i.file_name for i in d.images], files

serial = emit("serial", 1)
hold_tasks_to(SPARE)
print(emit("pooled", 4) == serial, serial[0])
"""


@pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0, reason="needs root to run as another user")
@pytest.mark.parametrize("spare", [0, 2])
def test_threaded_chips_when_the_system_refuses_threads(tmp_path, spare):
    r = run_python(f"TMP = {str(tmp_path)!r}\nSPARE = {spare}\n" + EMIT_UNDER_A_THREAD_LIMIT, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "(28,", "28)"]
