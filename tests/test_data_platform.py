"""Platform modules of the converter: raster input, tiling, annotation documents, result types."""
import json
import warnings

import numpy as np
import pytest
import rasterio
from affine import Affine
from pyproj import CRS
from rasterio.transform import from_origin

from ostrel_trazel.data import geo, tiling
from ostrel_trazel.data.converters import base
from ostrel_trazel.data.trazel_json import TrazelAnnotation, TrazelDoc, TrazelImage


def write_raster(path, data, crs="EPSG:32632", transform=from_origin(1000.0, 2000.0, 2.0, 2.0), driver="GTiff"):
    kw = dict(crs=crs, transform=transform) if crs else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with rasterio.open(path, "w", driver=driver, width=data.shape[2], height=data.shape[1],
                           count=data.shape[0], dtype=data.dtype, **kw) as ds:
            ds.write(data)
    return path


@pytest.fixture
def ramp(tmp_path):
    """A 3-band 40 x 20 uint16 raster: band b holds (b * 1000 + column)."""
    cols = np.arange(40, dtype=np.uint16)
    data = np.stack([np.tile(cols + 1000 * b, (20, 1)) for b in (1, 2, 3)]).astype(np.uint16)
    return write_raster(tmp_path / "ramp.tif", data)


# --------------------------------------------------------------------- geo


def test_georef_round_trip_and_window():
    g = geo.GeoRef(Affine(2.0, 0.0, 1000.0, 0.0, -2.0, 2000.0), "EPSG:32632")
    px = np.array([[0.0, 0.0], [10.5, 3.25]])
    world = g.pixel_to_world(px)
    assert world.tolist() == [[1000.0, 2000.0], [1021.0, 1993.5]]
    np.testing.assert_allclose(g.world_to_pixel(world), px)
    w = g.window(10, 4)
    np.testing.assert_allclose(w.world_to_pixel(world[1:]), [[0.5, -0.75]])
    assert geo.GeoRef.from_json(json.loads(json.dumps(w.to_json()))) == w


def test_read_raster_georef(ramp, tmp_path):
    g, W, H, count, dtype = geo.read_raster_georef(ramp)
    assert (W, H, count, dtype, g.crs) == (40, 20, 3, "uint16", "EPSG:32632")
    assert not g.transform.is_identity
    plain = write_raster(tmp_path / "p.tif", np.zeros((3, 4, 5), np.uint8), crs=None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g2, *_ = geo.read_raster_georef(plain)
        assert geo.image_size(plain) == (5, 4)
    assert g2.crs is None and g2.transform.is_identity


def test_crs_to_string():
    assert geo.crs_to_string(CRS.from_epsg(4326)) == "EPSG:4326"
    assert geo.crs_to_string(None) is None
    custom = CRS.from_proj4("+proj=tmerc +lat_0=0 +lon_0=13.7 +k=0.9996 +x_0=500000 +datum=WGS84 +units=m")
    text = geo.crs_to_string(custom)
    assert text.startswith(("PROJCRS", "PROJCS")) and CRS.from_wkt(text) == custom


def test_bounds_files_and_georef(tmp_path):
    for content in ({"west": 10, "south": 50, "east": 11, "north": 50.5}, {"bounds": [10, 50, 11, 50.5]}):
        (tmp_path / "b.json").write_text(json.dumps(content))
        b = geo.load_bounds_file(tmp_path / "b.json")
        assert (b["west"], b["south"], b["east"], b["north"]) == (10.0, 50.0, 11.0, 50.5)
    g = geo.georef_from_bounds(b, 100, 50, crs="EPSG:4326")
    np.testing.assert_allclose(g.world_to_pixel([[10, 50.5], [11, 50]]), [[0, 0], [100, 50]])
    assert g.crs == "EPSG:4326"
    for bad in ({"west": 1, "south": 0, "east": 0, "north": 1}, {"west": 0}, [0, 0, 1]):
        with pytest.raises(ValueError):
            geo.georef_from_bounds(bad, 10, 10)


def test_reproject_fn():
    assert geo.reproject_fn("EPSG:4326", "epsg:4326") is None
    f = geo.reproject_fn("EPSG:4326", "EPSG:3857")
    out = f(np.array([[0.0, 0.0], [180.0, 0.0]]))
    np.testing.assert_allclose(out, [[0.0, 0.0], [20037508.342789244, 0.0]], atol=1e-6)


def test_windows_pad_beyond_the_edge(ramp):
    ds, close = geo._open(ramp)
    assert close and geo._open(ds) == (ds, False)
    try:
        win = geo.read_raster_window(ds, 30, -5, 16, 10, stretch="none")
        assert win.shape == (10, 16, 3) and win.dtype == np.uint8
        assert (win[:5] == 0).all() and (win[:, 10:] == 0).all()
        assert (win[5:, :10] == 255).all()  # values above 255 saturate without a stretch
        sb = geo.compute_stretch(ds, (1, 2, 3))
        assert len(sb) == 3 and all(lo < hi for lo, hi in sb)
        stretched = geo.read_raster_window(ds, 0, 0, 40, 20, stretch="percentile", stretch_bounds=sb)
        row = stretched[0, :, 0].astype(int)
        assert row[0] == 0 and row[-1] == 255 and (np.diff(row) >= 0).all()
    finally:
        ds.close()
    whole = geo.read_raster_rgb(ramp, stretch="percentile")
    assert np.array_equal(whole, stretched)


def test_band_selection(tmp_path):
    data = np.stack([np.full((4, 4), v, np.uint8) for v in (10, 20, 30)])
    src = write_raster(tmp_path / "rgb.tif", data)
    assert geo.read_raster_rgb(src, bands=(3, 2, 1), stretch="none")[0, 0].tolist() == [30, 20, 10]
    grey = write_raster(tmp_path / "g.tif", data[:1])
    assert geo.read_raster_rgb(grey, stretch="none")[0, 0].tolist() == [10, 10, 10]
    with pytest.raises(ValueError):
        geo.read_raster_rgb(src, bands=(1, 2, 9))


# ------------------------------------------------------------------ tiling


@pytest.mark.parametrize("W, H, chip, overlap", [(200, 100, 64, 16), (64, 64, 64, 0), (30, 500, 64, 8),
                                                 (1000, 130, 128, 127)])
def test_grid_covers_the_raster(W, H, chip, overlap):
    grid = tiling.make_grid(W, H, chip, overlap)
    covered = np.zeros((H, W), bool)
    for x0, y0 in grid:
        assert 0 <= x0 and 0 <= y0 and (x0 + chip <= W or x0 == 0) and (y0 + chip <= H or y0 == 0)
        covered[y0:y0 + chip, x0:x0 + chip] = True
    assert covered.all()
    assert len(set(grid)) == len(grid) and grid == sorted(grid, key=lambda o: (o[1], o[0]))
    xs = sorted({x for x, _ in grid})
    assert all(b - a <= chip - overlap for a, b in zip(xs, xs[1:]))


@pytest.mark.parametrize("chip, overlap", [(0, 0), (64, 64), (64, -1)])
def test_grid_refuses_bad_spacing(chip, overlap):
    with pytest.raises(ValueError):
        tiling.make_grid(100, 100, chip, overlap)


def test_chip_annotations():
    lines = [TrazelAnnotation(id=0, image_id=-1, category_id=2, points=[[10, 10], [90, 10]], attributes={"feature": 4},
                              parent_annotation_id=4),
             TrazelAnnotation(id=1, image_id=-1, category_id=1, points=[[50, 60], [53, 60]])]
    frags = tiling.chip_annotations(lines, 40, 0, 32, 32, 100, 50, min_length=2.0)
    assert len(frags) == 1
    f = frags[0]
    assert f.points.tolist() == [[0, 10], [32, 10]] and f.cut_ends == (True, True)
    assert (f.category_id, f.parent_annotation_id, f.attributes) == (2, 4, {"feature": 4})
    assert f.attributes is not lines[0].attributes
    edge = tiling.chip_annotations(lines, 80, 40, 32, 32, 100, 50, min_length=0.0)
    assert edge == []
    tail = tiling.chip_annotations(lines, 80, 0, 32, 32, 100, 50)
    assert tail[0].points.tolist() == [[0, 10], [10, 10]] and tail[0].cut_ends == (True, False)
    assert tiling.chip_annotations(lines[1:], 48, 48, 32, 32, 100, 100, min_length=2.0)[0].parent_annotation_id == 1


# ------------------------------------------------------------ documents


def test_document_ids_counts_and_files(tmp_path):
    cats = [{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}]
    doc = TrazelDoc.new(cats, source="geojson", labelspace="lines")
    assert doc.info["source"] == "geojson" and doc.info["labelspace"] == "lines"
    assert doc.next_image_id() == 0
    img = doc.add_image(TrazelImage(id=doc.next_image_id(), file_name="a.png", width=4, height=3))
    assert img.id == 0 and doc.next_image_id() == 1
    pts = np.array([[0.0, 0.0], [3.0, 2.0]])
    a = TrazelAnnotation(id=doc.next_annotation_id(), image_id=0, category_id=1, points=pts, cut_ends=(1, 0))
    assert a.points is pts and a.cut_ends == (True, False)
    doc.add_annotation(a)
    assert doc.next_annotation_id() == doc.next_annotation_id() == 1
    doc.add_annotation(TrazelAnnotation(id=1, image_id=0, category_id=7, points=[[0, 0], [1, 1]]))
    assert doc.per_class_counts() == {"road": 1, "rail": 0, "7": 1}
    doc.info["conversion"] = {"n": 2}
    doc.save(tmp_path / "d" / "doc.json")
    back = TrazelDoc.load(tmp_path / "d" / "doc.json")
    assert back.info == doc.info and back.images == doc.images
    assert [x.points.tolist() for x in back.annotations] == [[[0, 0], [3, 2]], [[0, 0], [1, 1]]]
    assert back.annotations[0].cut_ends == (True, False) and back.next_annotation_id() == 2


def test_annotation_points_normalised():
    a = TrazelAnnotation(id=0, image_id=0, category_id=1, points=[[1, 2], [3, 4]])
    assert a.points.dtype == np.float64 and a.points.shape == (2, 2)
    assert a.score is None and a.iscrowd is False and a.attributes == {}


def test_base_types():
    assert issubclass(base.ConverterError, ValueError)
    r = base.ConverterResult(None, 0, 0, {})
    assert r.skipped["x"] == 0 and r.warnings == []
