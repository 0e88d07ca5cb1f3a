"""GIS vector converter: options, module set-up, vector reading, feature explosion and labels."""
import collections
import dataclasses
import json
import pathlib
import struct
import subprocess
import sys
import warnings

import cv2
import numpy as np
import pytest
import shapefile
from shapely.geometry import GeometryCollection, LineString, MultiPolygon, Point, Polygon, shape

from ostrel_trazel.data.converters import geojson as gj
from ostrel_trazel.labelspace import LabelSpace
from tests.loading import import_raising, run_python

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def ls():
    return LabelSpace.load("lines")


def write_json(path, obj):
    path.write_text(json.dumps(obj), encoding="utf-8")
    return path


def fc(*features, **extra):
    return {"type": "FeatureCollection", "features": list(features), **extra}


def feature(geometry, **props):
    return {"type": "Feature", "properties": props, "geometry": geometry}


LINE = {"type": "LineString", "coordinates": [[0, 0], [10, 0], [10, 5]]}


# ------------------------------------------------------------- module and options


def test_public_names_and_alias():
    assert gj.__all__ == ["ConverterResult", "GeoConvertOptions", "convert_geo", "convert_shapefile",
                          "explode_feature", "read_vectors"]
    assert gj.convert_shapefile is gj.convert_geo
    assert issubclass(gj.ConverterError, ValueError)
    assert gj._IMAGE_SUFFIXES == {".png", ".jpg", ".jpeg"}
    assert gj._VECTOR_JSON_SUFFIXES == {".geojson", ".json"}


def test_default_options_round_trip_to_dict():
    o = gj.GeoConvertOptions()
    d = o.to_dict()
    assert list(d) == [f.name for f in dataclasses.fields(o)]
    assert len(d) == 17
    assert d["bands"] == [1, 2, 3] and o.bands == (1, 2, 3)
    assert (d["class_field"], d["polygons"], d["chip"], d["overlap"], d["chip_format"], d["group_block"]) == (
        "class", "skip", 768, 128, "png", 4096)


def test_to_dict_copies_nested_values():
    o = gj.GeoConvertOptions(class_map={"rd": "road"})
    d = o.to_dict()
    d["class_map"]["rd"] = "rail"
    d["bands"].append(9)
    assert o.class_map == {"rd": "road"} and o.bands == (1, 2, 3)


@pytest.mark.parametrize("given, stored", [(".JPEG", "jpeg"), ("..png", "png"), ("jpg", "jpg"), ("PNG", "png")])
def test_chip_format_normalised(given, stored):
    assert gj.GeoConvertOptions(chip_format=given).chip_format == stored


@pytest.mark.parametrize("kwargs, message", [
    (dict(polygons="Skip"), "polygons must be 'skip' or 'boundary', got 'Skip'"),
    (dict(stretch=None), "stretch must be 'percentile' or 'none', got None"),
    (dict(chip_format=".TIF"), "chip_format must be png|jpg, got 'tif'"),
    (dict(polygons="x", stretch="y", chip_format="tif"), "polygons must be"),
])
def test_invalid_options_raise_converter_error(kwargs, message):
    with pytest.raises(gj.ConverterError) as err:
        gj.GeoConvertOptions(**kwargs)
    assert str(err.value).startswith(message)


def test_bands_converted_and_unchecked_fields_kept():
    o = gj.GeoConvertOptions(bands=[3.9, "2", True], chip=0, overlap=-5, neg_keep=2.0)
    assert o.bands == (3, 2, 1) and all(type(b) is int for b in o.bands)
    assert (o.chip, o.overlap, o.neg_keep) == (0, -5, 2.0)
    with pytest.raises(ValueError) as err:
        gj.GeoConvertOptions(bands=["red"])
    assert not isinstance(err.value, gj.ConverterError)
    with pytest.raises(TypeError):
        gj.GeoConvertOptions(bands=3)


def test_result_defaults_are_fresh():
    a = gj.ConverterResult(None, 0, 0, {})
    b = gj.ConverterResult(None, 0, 0, {})
    assert a.skipped == collections.Counter() and a.warnings == []
    assert a.skipped is not b.skipped and a.warnings is not b.warnings
    assert a.skipped["anything"] == 0


def test_module_loads_without_base_module(tmp_path):
    # A package directory shadowing the converters package, without base.py.
    code = f"""
import sys, importlib, importlib.util, pathlib, shutil
src = pathlib.Path({str(ROOT)!r}) / "ostrel_trazel" / "data" / "converters"
dst = pathlib.Path({str(tmp_path)!r}) / "converters"
dst.mkdir()
so = next(src.glob("geojson*.so"))
shutil.copy(so, dst / so.name)
(dst / "__init__.py").write_text("")
sys.path.insert(0, {str(ROOT)!r})
import ostrel_trazel.data as data
data.__path__.insert(0, str(dst.parent))
import ostrel_trazel.data.converters.geojson as gj
assert "ostrel_trazel.data.converters.base" not in sys.modules
assert gj.ConverterError.__module__ == "ostrel_trazel.data.converters.geojson", gj.ConverterError.__module__
assert gj.ConverterError.__mro__[1] is ValueError
r = gj.ConverterResult(1, 2, 3, {{}})
assert r.skipped == {{}} and r.warnings == [] and gj.ConverterResult.__module__.endswith("geojson")
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# Which types the converter ends up with when the base module is incomplete or
# fails to load: "local" for both of its own, "base" for the base module's.
_BASE_STUB = """
import sys, types
import ostrel_trazel.data.converters.base as real
stub = types.ModuleType(real.__name__)
{fill}
sys.modules[real.__name__] = stub
from ostrel_trazel.data.converters import geojson as gj
mods = {{gj.ConverterError.__module__, gj.ConverterResult.__module__}}
print("local" if mods == {{gj.__name__}} else "base" if mods == {{real.__name__}} else mods)
r = gj.ConverterResult(1, 2, 3, {{}})
assert issubclass(gj.ConverterError, ValueError) and r.skipped == {{}} and r.warnings == []
"""


@pytest.mark.parametrize("fill, expected", [
    ("stub.ConverterError = real.ConverterError", "local"),
    ("stub.ConverterResult = real.ConverterResult", "local"),
    ("stub.ConverterError, stub.ConverterResult = real.ConverterError, real.ConverterResult", "base"),
])
def test_base_module_lacking_a_type_gives_both_local_types(fill, expected):
    out = run_python(_BASE_STUB.format(fill=fill))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected


@pytest.mark.parametrize("raise_it, expected", [
    ("raise Failing('broken base')", "loaded"),
    ("raise ImportError('no base')", "loaded"),
    ("raise KeyboardInterrupt('stop')", "KeyboardInterrupt: stop"),
    ("raise SystemExit(3)", "SystemExit: 3"),
])
def test_base_module_failing_to_load(raise_it, expected):
    assert import_raising(gj.__name__, "ostrel_trazel.data.converters.base", raise_it) == expected


# ------------------------------------------------------------------ GeoJSON


@pytest.mark.parametrize("name", ["v.geojson", "v.GeoJSON", "v.json", "v.JSON"])
def test_geojson_suffixes_any_case(tmp_path, name):
    p = write_json(tmp_path / name, fc(feature(LINE, **{"class": "road"})))
    feats, crs = gj.read_vectors(p)
    assert crs == "EPSG:4326"
    assert len(feats) == 1 and feats[0][0].geom_type == "LineString" and feats[0][1] == {"class": "road"}


@pytest.mark.parametrize("name, shown", [(".json", "''"), ("v.geojson.bak", "'.bak'"), ("v.KML", "'.KML'"),
                                         ("noext", "''")])
def test_unsupported_suffix(tmp_path, name, shown):
    with pytest.raises(gj.ConverterError) as err:
        gj.read_vectors(tmp_path / name)
    assert str(err.value) == f"unsupported vector format {shown} (expected .geojson/.json/.shp)"


@pytest.mark.parametrize("collection", [{"type": "FeatureCollection"}, {"type": "FeatureCollection", "features": None},
                                        {"type": "FeatureCollection", "features": []}])
def test_empty_collections(tmp_path, collection):
    assert gj.read_vectors(write_json(tmp_path / "v.geojson", collection), "EPSG:3857") == ([], "EPSG:3857")


def test_entries_geometry_none_and_properties(tmp_path):
    p = write_json(tmp_path / "v.geojson", fc(
        feature(None, a=1),
        feature({}, b=2),
        feature({"type": "LineString"}, c=3),
        {"type": "Feature", "geometry": LINE, "properties": None},
        "not an object",
        feature({"type": "LineString", "coordinates": [[0, 0, 5], [1, 1, 6]]}),
    ))
    feats, _ = gj.read_vectors(p)
    assert [f[0] for f in feats[:3]] == [None] * 3 and feats[4][0] is None
    assert feats[3][0].geom_type == "LineString"
    assert [f[1] for f in feats[:5]] == [{"a": 1}, {"b": 2}, {"c": 3}, {}, {}]
    assert feats[5][0].has_z  # Z stays until explosion
    feats[0][1]["new"] = 1
    assert "new" not in feats[1][1]


def test_top_level_forms(tmp_path):
    one = gj.read_vectors(write_json(tmp_path / "f.geojson", feature(LINE, k="v")))[0]
    assert len(one) == 1 and one[0][1] == {"k": "v"}
    bare = gj.read_vectors(write_json(tmp_path / "g.geojson", LINE))[0]
    assert len(bare) == 1 and bare[0][0].geom_type == "LineString" and bare[0][1] == {}
    unknown = gj.read_vectors(write_json(tmp_path / "u.geojson", {"type": "Banana"}))[0]
    assert unknown == [(None, {})]


@pytest.mark.parametrize("geometry", [
    {"type": "Curve", "coordinates": [[0, 0], [1, 1]]},
    {"type": "GeometryCollection", "geometries": [LINE, {"type": "Curve", "coordinates": [[0, 0], [1, 1]]}]},
    {"type": "LinearRing", "coordinates": []},
    {"type": "GeometryCollection", "coordinates": [[]]},
])
def test_untyped_geometries_are_none_without_warnings(tmp_path, geometry):
    # Shapely warns about its own type error before raising it: such
    # geometries are refused before Shapely is asked.
    p = write_json(tmp_path / "v.geojson", fc(feature(geometry, k=1)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert gj.read_vectors(p)[0] == [(None, {"k": 1})]


@pytest.mark.parametrize("content, message", [([1, 2], ": top level must be an object"),
                                              ({"features": []}, ": not a GeoJSON object (no 'type')"),
                                              ({"type": ""}, ": not a GeoJSON object (no 'type')")])
def test_bad_top_level(tmp_path, content, message):
    p = write_json(tmp_path / "v.geojson", content)
    with pytest.raises(gj.ConverterError) as err:
        gj.read_vectors(str(p))
    assert str(err.value) == str(p) + message


def test_reader_errors_pass_through(tmp_path):
    with pytest.raises(FileNotFoundError):
        gj.read_vectors(tmp_path / "missing.geojson")
    bom = tmp_path / "bom.geojson"
    bom.write_bytes(b"\xef\xbb\xbf" + json.dumps(LINE).encode())
    with pytest.raises(ValueError) as err:
        gj.read_vectors(bom)
    assert not isinstance(err.value, gj.ConverterError)
    with pytest.raises(TypeError):
        gj.read_vectors(write_json(tmp_path / "n.geojson", {"type": "FeatureCollection", "features": 5}))


@pytest.mark.parametrize("content, offset, byte", [
    (b'{"type": "Feature", "properties": {"n": "\xff"}}', 41, "0xff"),
    (b'\r\n{"type": "Feature", "properties": {"n": "\xc3\xa9\xe9"}}', 45, "0xe9"),  # offsets count bytes
    (b'{"type": "Feature"}\xc3', 19, "0xc3"),
])
def test_geojson_that_is_not_utf8(tmp_path, content, offset, byte):
    bad = tmp_path / "bad.geojson"
    bad.write_bytes(content)
    with pytest.raises(gj.ConverterError) as err:
        gj.read_vectors(bad)
    assert str(err.value) == f"{bad}: not valid UTF-8: byte {byte} at offset {offset}"


@pytest.mark.parametrize("crs_member, assume, expected", [
    ({"type": "name", "properties": {"name": "urn:ogc:def:crs:OGC:1.3:CRS84"}}, "EPSG:3857", "EPSG:4326"),
    ({"type": "name", "properties": {"name": "urn:ogc:def:crs:ogc:1.3:crs84"}}, None, "EPSG:4326"),
    ({"type": "name", "properties": {"name": "EPSG:32632"}}, "EPSG:3857", "EPSG:32632"),
    ({"name": 4326}, None, "4326"),
    ("OGC:CRS84", None, "OGC:CRS84"),
    ({"type": "link", "properties": {"href": "x"}}, "EPSG:3857", "EPSG:3857"),
    ({"type": "link", "properties": {"href": "x"}}, "", "EPSG:4326"),
    (None, None, "EPSG:4326"),
])
def test_crs_rules(tmp_path, crs_member, assume, expected):
    obj = fc(feature(LINE))
    if crs_member is not None:
        obj["crs"] = crs_member
    assert gj.read_vectors(write_json(tmp_path / "v.json", obj), assume)[1] == expected


def test_crs_from_geojson_kinds():
    with pytest.raises(TypeError):
        gj._crs_from_geojson([("crs", "x")])
    assert gj._crs_from_geojson({"crs": 5}) is None
    with pytest.raises(AttributeError):
        gj._crs_from_geojson({"crs": {"properties": ["name"]}})
    with pytest.raises(TypeError):
        gj.read_vectors("v.geojson", 4326)


# ---------------------------------------------------------------- Shapefiles

WGS84_WKT = ('GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],'
             'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]')


def write_shp(base, shapes=(("road", [[0, 0], [5, 5]]),), null_at=None):
    with shapefile.Writer(str(base), shapeType=shapefile.POLYLINE) as w:
        w.field("class", "C")
        for i, (cls, coords) in enumerate(shapes):
            if i == null_at:
                w.null()
            else:
                w.line([coords])
            w.record(cls)
    return pathlib.Path(str(base) + ".shp")


def test_shapefile_with_prj_and_null_record(tmp_path):
    shp = write_shp(tmp_path / "roads", [("road", [[0, 0], [5, 5]]), ("rail", None), ("road", [[1, 1], [2, 3]])],
                    null_at=1)
    (tmp_path / "roads.prj").write_text(WGS84_WKT)
    feats, crs = gj.read_vectors(shp, "EPSG:3857")
    assert crs == "EPSG:4326"
    assert len(feats) == 3
    assert feats[0][0].geom_type == "LineString" and feats[0][1] == {"class": "road"}
    assert feats[1] == (None, {"class": "rail"})
    assert list(feats[2][0].coords) == [(1.0, 1.0), (2.0, 3.0)]


def test_upper_case_suffixes(tmp_path):
    shp = write_shp(tmp_path / "r")
    (tmp_path / "r.PRJ").write_text(WGS84_WKT)
    upper = shp.rename(tmp_path / "r.SHP")
    for ext in (".shx", ".dbf"):
        (tmp_path / f"r{ext}").rename(tmp_path / f"r{ext.upper()}")
    assert gj._find_prj(upper) == tmp_path / "r.PRJ"
    feats, crs = gj.read_vectors(upper)
    assert crs == "EPSG:4326" and len(feats) == 1


def test_lower_prj_preferred(tmp_path):
    shp = write_shp(tmp_path / "r")
    (tmp_path / "r.prj").write_text(WGS84_WKT)
    (tmp_path / "r.PRJ").write_text("garbage")
    assert gj._find_prj(shp) == tmp_path / "r.prj"
    assert gj.read_vectors(shp)[1] == "EPSG:4326"


@pytest.mark.parametrize("prj, assume, outcome", [
    (None, "EPSG:3857", "EPSG:3857"),
    ("  \n ", "EPSG:3857", "EPSG:3857"),
    (None, None, "no-prj"),
    ("  \n ", None, "no-prj"),
    ("", "", "no-prj"),
    ("not wkt", "EPSG:3857", "bad-prj"),
    (b"\xff\xfe garbage", None, "bad-prj"),
])
def test_shapefile_crs_settlement(tmp_path, prj, assume, outcome):
    shp = write_shp(tmp_path / "r")
    if isinstance(prj, bytes):
        (tmp_path / "r.prj").write_bytes(prj)
    elif prj is not None:
        (tmp_path / "r.prj").write_text(prj)
    if outcome.startswith("EPSG"):
        assert gj.read_vectors(shp, assume)[1] == outcome
        return
    with pytest.raises(gj.ConverterError) as err:
        gj.read_vectors(shp, assume)
    if outcome == "no-prj":
        assert str(err.value) == f"{shp}: no .prj file; pass assume_vector_crs (e.g. 'EPSG:4326')"
    else:
        assert str(err.value).startswith(f"{tmp_path / 'r.prj'}: cannot parse projection WKT: ")
        assert err.value.__cause__ is None


def test_shapefile_missing_file(tmp_path):
    with pytest.raises(gj.ConverterError, match="no .prj file"):
        gj._read_shapefile(tmp_path / "none.shp", None)
    with pytest.raises(shapefile.ShapefileException):
        gj._read_shapefile(tmp_path / "none.shp", "EPSG:4326")
    with pytest.raises(TypeError):
        gj._read_shapefile(tmp_path / "none.shp", 4326)


NAMES = ["Ghana", "C\u00f4te d'Ivoire", "Mali"]


def latin1_shp(base, cpg=None, cpg_suffix=".cpg"):
    """Three records whose second name is not valid UTF-8 in the file."""
    with shapefile.Writer(str(base), shapeType=shapefile.POLYLINE, encoding="latin-1") as w:
        w.field("name", "C")
        for i, name in enumerate(NAMES):
            w.line([[[i, 0], [i, 1]]])
            w.record(name)
    (base.parent / (base.name + ".prj")).write_text(WGS84_WKT)
    if cpg is not None:
        (base.parent / (base.name + cpg_suffix)).write_text(cpg)
    return base.parent / (base.name + ".shp")


@pytest.mark.parametrize("cpg, suffix", [
    ("ISO-8859-1", ".cpg"), ("LATIN1\n", ".cpg"), ("1252", ".cpg"), ("ANSI 1252", ".CPG"), ("ansi 1252", ".cpg"),
    (" ISO8859-1 \n", ".cpg"), ("ISO-8859-1", ".Cpg"),
])
def test_shapefile_code_page_from_cpg(tmp_path, cpg, suffix):
    feats, crs = gj.read_vectors(latin1_shp(tmp_path / "countries", cpg, suffix))
    assert crs == "EPSG:4326"
    assert [props for _, props in feats] == [{"name": n} for n in NAMES]


def test_code_page_of_another_shapefile_is_not_used(tmp_path):
    shp = latin1_shp(tmp_path / "countries")
    (tmp_path / "countries2.cpg").write_text("ISO-8859-1")
    (tmp_path / "countries.shp.cpg").write_text("ISO-8859-1")
    with pytest.warns(UserWarning, match="bytes that utf-8 cannot decode in 1 record"):
        assert gj.read_vectors(shp)[0][1][1] == {"name": "C\ufffdte d'Ivoire"}


def write_dbf(path, fields, rows, ldid=0):
    """A dBASE table of text fields [(name bytes, width)] and rows (deletion flag, [value bytes])."""
    width = 1 + sum(w for _, w in fields)
    out = struct.pack("<BBBBLHH17xB2x", 3, 124, 1, 1, len(rows), 33 + 32 * len(fields), width, ldid)
    out += b"".join(struct.pack("<11sc4xBB14x", name, b"C", w, 0) for name, w in fields) + b"\r"
    for flag, values in rows:
        out += flag + b"".join(v.ljust(w) for v, (_, w) in zip(values, fields))
    path.write_bytes(out + b"\x1a")


def lines_with_table(base, n_shapes, fields, rows, ldid=0, cpg=None):
    """n_shapes lines, line i from (i + 0.5, 0.2) to (i + 0.5, 1.8), over a table written by write_dbf."""
    with shapefile.Writer(str(base), shapeType=shapefile.POLYLINE) as w:
        w.field("x", "C")
        for i in range(n_shapes):
            w.line([[[i + 0.5, 0.2], [i + 0.5, 1.8]]])
            w.record("x")
    write_dbf(pathlib.Path(str(base) + ".dbf"), fields, rows, ldid)
    pathlib.Path(str(base) + ".prj").write_text(WGS84_WKT)
    if cpg is not None:
        pathlib.Path(str(base) + ".cpg").write_text(cpg)
    return pathlib.Path(str(base) + ".shp")


def read_warned(shp):
    """read_vectors' features and the texts of the warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        feats, _ = gj.read_vectors(shp)
    return feats, [str(w.message) for w in caught]


def xs_and_props(feats):
    return [g.coords[0][0] - 0.5 for g, _ in feats], [p for _, p in feats]


CLASS = [(b"class", 8)]


@pytest.mark.parametrize("fields, deleted", [(CLASS, {1}), (CLASS, {0, 2}), ([], {1})])
def test_shapes_of_deleted_records_are_left_out(tmp_path, fields, deleted):
    rows = [(b"*" if i in deleted else b" ", [f"c{i}".encode()] * len(fields)) for i in range(3)]
    shp = lines_with_table(tmp_path / "t", 3, fields, rows)
    feats, warned = read_warned(shp)
    kept = [i for i in range(3) if i not in deleted]
    assert xs_and_props(feats) == (kept, [{"class": f"c{i}"} if fields else {} for i in kept])
    many = len(deleted) > 1
    assert warned == [f"{shp}: left out {len(deleted)} shape{'s' * many} whose .dbf "
                      f"record{'s are' if many else ' is'} marked deleted"]


@pytest.mark.parametrize("n_records", [2, 4])
def test_shapes_and_records_of_differing_counts_pair_by_position(tmp_path, n_records):
    shp = lines_with_table(tmp_path / "t", 3, CLASS, [(b" ", [f"c{i}".encode()]) for i in range(n_records)])
    feats, warned = read_warned(shp)
    assert xs_and_props(feats) == ([0, 1, 2], [{"class": "c0"}, {"class": "c1"}, {"class": "c2"} if n_records > 3 else {}])
    assert warned == [f"{shp}: the .shp holds 3 shapes and the .dbf {n_records} records; shapes and records are "
                      "paired by position, and a shape without a record has no attributes"]


def test_table_without_columns_gives_empty_properties(tmp_path):
    feats, warned = read_warned(lines_with_table(tmp_path / "t", 3, [], [(b" ", [])] * 3))
    assert xs_and_props(feats) == ([0, 1, 2], [{}, {}, {}]) and warned == []


STRAY = (b"C\xf4te \x81", "C\xf4te \ufffd")  # 0x81 is no character of cp1252


@pytest.mark.parametrize("cpg, ldid, names, codec", [
    ("1252", 0, ["C\xf4te", STRAY[1]], "cp1252"),
    (None, 0x03, ["C\xf4te", STRAY[1]], "cp1252"),   # the language driver names cp1252
    (None, 0x57, ["C\xf4te", "C\xf4te \x81"], None),  # ... ISO-8859-1, which decodes every byte
    (None, 0, ["C\ufffdte", "C\ufffdte \ufffd"], "utf-8"),
    ("88591", 0x03, ["C\xf4te", STRAY[1]], "cp1252"),  # a .cpg naming no codec is ignored
])
def test_values_decoded_one_by_one(tmp_path, cpg, ldid, names, codec):
    fields = [(b"class", 8), (b"name", 12)]
    rows = [(b" ", [b"road", b"C\xf4te"]), (b" ", [b"rail", STRAY[0]]), (b" ", [b"road", "Ta\u0142 \u00e9".encode()])]
    shp = lines_with_table(tmp_path / "t", 3, fields, rows, ldid=ldid, cpg=cpg)
    feats, warned = read_warned(shp)
    utf8_name = "Ta\u0142 \u00e9".encode().decode("cp1252") if cpg == "1252" else "Ta\u0142 \u00e9"
    assert [p for _, p in feats] == [{"class": c, "name": n} for c, n in zip(["road", "rail", "road"], names + [utf8_name])]
    expected = []
    if cpg == "88591":
        expected.append(f"{tmp_path / 't.cpg'}: '88591' names no text codec known here; the .cpg is ignored")
    if codec:
        n = 2 if codec == "utf-8" else 1
        advice = ("check the code page that the .cpg beside the Shapefile names" if cpg == "1252" else
                  "name the table's code page in a .cpg file beside the Shapefile (e.g. 'ISO-8859-1' or '1252')")
        expected.append(f"{shp}: bytes that {codec} cannot decode in {n} record{'s' * (n > 1)} read as U+FFFD; {advice}")
    assert warned == expected


def test_undecodable_field_names_are_mended_and_counted(tmp_path):
    shp = lines_with_table(tmp_path / "t", 1, [(b"stra\xdfe", 8), (b"class", 8)], [(b" ", [b"a\xdf", b"road"])])
    feats, warned = read_warned(shp)
    assert feats[0][1] == {"stra\ufffde": "a\ufffd", "class": "road"}
    assert warned == [f"{shp}: bytes that utf-8 cannot decode in 1 record and 1 field name read as U+FFFD; name the "
                      "table's code page in a .cpg file beside the Shapefile (e.g. 'ISO-8859-1' or '1252')"]


def test_clean_tables_read_without_warnings(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        feats, _ = gj.read_vectors(latin1_shp(tmp_path / "countries", "ISO-8859-1"))
        assert [p["name"] for _, p in feats] == NAMES
        shp = lines_with_table(tmp_path / "u", 2, CLASS, [(b" ", ["\u00e9t\u00e9".encode()]), (b" ", [b"x"])], ldid=3)
        assert [p for _, p in gj.read_vectors(shp)[0]] == [{"class": "\u00e9t\u00e9"}, {"class": "x"}]


@pytest.mark.parametrize("case", ["deleted", "no columns", "stray byte"])
def test_conversion_keeps_each_shape_with_its_record(tmp_path, ls, case):
    fields, rows, opts, cpg = CLASS, [(b" ", [c]) for c in (b"road", b"rail", b"road")], gj.GeoConvertOptions(), None
    if case == "deleted":
        rows[1] = (b"*", [b"rail"])
    elif case == "no columns":
        fields, rows, opts = [], [(b" ", [])] * 3, gj.GeoConvertOptions(class_const="road")
    else:
        fields, cpg = CLASS + [(b"name", 4)], "1252"
        rows = [(b" ", [c, n]) for c, n in ((b"road", b"a"), (b"rail", b"\x81"), (b"road", b"b"))]
    shp = lines_with_table(tmp_path / "t", 3, fields, rows, cpg=cpg)
    img = tmp_path / "p.png"
    cv2.imwrite(str(img), np.zeros((20, 40, 3), np.uint8))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = gj.convert_geo(shp, ls, tmp_path / "out", opts, image=img,
                           bounds={"west": 0.0, "south": 0.0, "east": 4.0, "north": 2.0})
    pixel_x = [a.points[0][0] for a in r.doc.annotations]
    features = [a.attributes["feature"] for a in r.doc.annotations]
    expected = {"deleted": ([5, 25], ["road", "road"]), "no columns": ([5, 15, 25], ["road"] * 3),
                "stray byte": ([5, 15, 25], ["road", "rail", "road"])}[case]
    assert (pixel_x, [ls.spec(a.category_id).name for a in r.doc.annotations]) == expected
    assert features == list(range(len(features)))
    assert r.skipped == r.doc.info["conversion"]["skipped"] == ({"deleted_record": 1} if case == "deleted" else {})


def test_shapefile_without_records(tmp_path):
    with shapefile.Writer(str(tmp_path / "e"), shapeType=shapefile.POLYLINE) as w:
        w.field("class", "C")
    assert gj.read_vectors(tmp_path / "e.shp", "EPSG:32632") == ([], "EPSG:32632")


# --------------------------------------------------------------- explosion


SQUARE = Polygon([(0, 0), (4, 0), (4, 4), (0, 4)])
HOLED = Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], [[(2, 2), (4, 2), (4, 4), (2, 4)]])


@pytest.mark.parametrize("geom, mode, n_lines, counts", [
    (None, "skip", 0, {"empty_geometry": 1}),
    (LineString(), "skip", 0, {"empty_geometry": 1}),
    (GeometryCollection(), "boundary", 0, {"empty_geometry": 1}),
    (shape({"type": "LineString", "coordinates": [[0, 0], [1, 1]]}), "skip", 1, {}),
    (SQUARE, "skip", 0, {"polygon": 1}),
    (SQUARE, "Boundary", 0, {"polygon": 1}),
    (SQUARE, "boundary", 1, {}),
    (HOLED, "boundary", 2, {}),
    (MultiPolygon([SQUARE, Polygon([(5, 5), (6, 5), (6, 6)]), Polygon([(7, 7), (8, 7), (8, 8)])]), "skip", 0,
     {"polygon": 1}),
    (MultiPolygon([SQUARE, HOLED]), "boundary", 3, {}),
    (Point(1, 2), "boundary", 0, {"point": 1}),
    (shape({"type": "MultiPoint", "coordinates": [[0, 0], [1, 1]]}), "skip", 0, {"point": 1}),
    (GeometryCollection([Point(0, 0), LineString([(0, 0), (1, 0)]), SQUARE]), "skip", 1, {"point": 1, "polygon": 1}),
    (GeometryCollection([Point(0, 0), Point(1, 1)]), "skip", 0, {"point": 2}),
    (GeometryCollection([GeometryCollection([LineString([(0, 0), (1, 0)])]), LineString([(2, 2), (3, 3)])]), "skip",
     2, {}),
])
def test_explode_feature(geom, mode, n_lines, counts):
    skipped = collections.Counter()
    lines = gj.explode_feature(geom, mode, skipped)
    assert len(lines) == n_lines
    assert dict(skipped) == counts
    for line in lines:
        assert line.dtype == np.float64 and line.ndim == 2 and line.shape[1] == 2


def test_explode_drops_z_and_keeps_rings_closed():
    z = shape({"type": "MultiLineString", "coordinates": [[[0, 0, 9], [1, 1, 9]], [[2, 2, 1], [3, 3, 1], [4, 3, 1]]]})
    lines = gj.explode_feature(z, "skip", collections.Counter())
    assert [line.tolist() for line in lines] == [[[0, 0], [1, 1]], [[2, 2], [3, 3], [4, 3]]]
    rings = gj.explode_feature(HOLED, "boundary", collections.Counter())
    assert rings[0].shape == (5, 2) and np.array_equal(rings[0][0], rings[0][-1])
    assert rings[1].tolist() == [[2, 2], [4, 2], [4, 4], [2, 4], [2, 2]]
    poly_z = shape({"type": "Polygon", "coordinates": [[[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 0, 1]]]})
    assert gj.explode_feature(poly_z, "boundary", collections.Counter())[0].shape == (4, 2)


def test_explode_argument_errors():
    with pytest.raises(TypeError):
        gj.explode_feature(LineString([(0, 0), (1, 1)]), None, collections.Counter())
    with pytest.raises(KeyError):
        gj.explode_feature(Point(0, 0), "skip", {})
    assert gj.explode_feature(Point(0, 0), "skip", {"point": 4}) == []


# ------------------------------------------------------------------- labels


@pytest.mark.parametrize("props, opts, expected, counts", [
    ({"class": "road"}, {}, (1, "road"), {}),
    ({"class": "  Road \t"}, {}, (1, "Road"), {}),
    ({"class": "   "}, {}, (None, None), {"no_label": 1}),
    ({"class": None}, {}, (None, None), {"no_label": 1}),
    ({}, {}, (None, None), {"no_label": 1}),
    ({"class": 0}, {}, (None, "0"), {"ignored_label:0": 1}),
    ({"class": False}, {}, (None, "False"), {"ignored_label:False": 1}),
    ({"class": 3.0}, {}, (None, "3.0"), {"ignored_label:3.0": 1}),
    ({"class": 2}, {}, (2, "2"), {}),
    ({}, {"class_const": "rail"}, (2, "rail"), {}),
    ({"class": "road"}, {"class_const": "  "}, (None, ""), {"ignored_label:": 1}),
    ({"kind": "rail"}, {"class_field": "kind"}, (2, "rail"), {}),
    ({"class": " rd "}, {"class_map": {"rd": "road"}}, (1, "road"), {}),
    ({"class": "xx"}, {"class_map": {"xx": "nowhere "}}, (None, "nowhere "), {"ignored_label:nowhere ": 1}),
    ({"class": "rail"}, {"class_map": {"rd": "road"}}, (2, "rail"), {}),
])
def test_resolve_label(ls, props, opts, expected, counts):
    skipped = collections.Counter()
    assert gj._resolve_label(props, gj.GeoConvertOptions(**opts), ls, skipped) == expected
    assert dict(skipped) == counts


def test_resolve_label_needs_a_dict(ls):
    with pytest.raises(TypeError):
        gj._resolve_label(collections.OrderedDict(), gj.GeoConvertOptions(), ls, collections.Counter())
