"""Damaged and unusual Shapefile tables, interrupts during look-ups, and dropped records counted."""
import datetime
import json
import math
import pathlib
import struct
import subprocess
import sys
import warnings

import cv2
import numpy as np
import pytest
import shapefile

from ostrel_trazel import geometry
from ostrel_trazel.data.converters import geojson as gj
from ostrel_trazel.evaluation import rastergrade
from ostrel_trazel.labelspace import LabelSpace

ROOT = pathlib.Path(__file__).resolve().parent.parent
WGS84_WKT = ('GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],'
             'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]')


def write_dbf(path, fields, rows, record_length=None, pad=b"", end=b"\x1a", count=None):
    """A dBASE table: fields (name, type, size, decimals), rows (deletion flag, [value bytes]), each record
    followed by the bytes `pad`, then `end`; the header's record length is the padded record's and its count
    the rows' unless given."""
    width = 1 + sum(size for _, _, size, _ in fields) + len(pad)
    header = struct.pack("<BBBBLHH20x", 3, 124, 1, 1, len(rows) if count is None else count, 33 + 32 * len(fields),
                         width if record_length is None else record_length)
    header += b"".join(struct.pack("<11sc4xBB14x", n, t, s, d) for n, t, s, d in fields) + b"\r"
    body = b"".join(flag + b"".join(v.ljust(f[2])[:f[2]] for v, f in zip(values, fields)) + pad
                    for flag, values in rows)
    path.write_bytes(header + body + end)


def lines_over(base, fields, rows, record_length=None, cpg=None, shapes=None, shx=True, vertices=2, **layout):
    """One line per row (or `shapes` lines), line i from (i + 0.5, 0.2) to (i + 0.5, 1.8) through `vertices`
    points, over a table written by write_dbf (`layout`: its pad, end and count); without the .shx unless
    `shx`."""
    with shapefile.Writer(str(base), shapeType=shapefile.POLYLINE) as w:
        w.field("x", "C")
        for i in range(len(rows) if shapes is None else shapes):
            w.line([[[i + 0.5, y] for y in np.linspace(0.2, 1.8, vertices)]])
            w.record("x")
    if not shx:
        pathlib.Path(f"{base}.shx").unlink()
    write_dbf(pathlib.Path(f"{base}.dbf"), fields, rows, record_length, **layout)
    pathlib.Path(f"{base}.prj").write_text(WGS84_WKT)
    if cpg is not None:
        pathlib.Path(f"{base}.cpg").write_text(cpg)
    return pathlib.Path(f"{base}.shp")


def read_warned(shp):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        feats, _ = gj.read_vectors(shp)
    return [p for _, p in feats], [str(w.message) for w in caught]


CLASS_NAME = [(b"class", b"C", 6, 0), (b"name", b"C", 10, 0)]
NAMED = [(b" ", [b"road", b"C\xf4te"]), (b" ", [b"rail", b"Mali"]), (b" ", [b"power", b"Niger"])]


# ------------------------------------------------------------ record stride

def stride_warning(shp, header, stride, why):
    return (f"{shp}: the .dbf header gives records of {header} bytes, its fields add up to 27; records are read "
            f"{stride} bytes apart, {why}")


CONFIRMED = "which the file's size confirms"
CLASS_N = [(b"class", b"C", 16, 0), (b"n", b"N", 10, 0)]  # 27 bytes with the deletion flag
ROADS = [(b"*" if i == 2 else b" ", [b"road" if i % 2 else b"rail", b"%d" % (1000 + i)]) for i in range(6)]


def pyshp_records(shp, count=None):
    with shapefile.Reader(str(shp)) as r:
        if count is None:
            return [rec.as_dict() for rec in r.iterRecords()]  # leaves out the deleted ones
        return [r.record(i).as_dict() for i in range(count)]


@pytest.mark.parametrize("extra", [1, 3, 5, 7])
@pytest.mark.parametrize("filler", [b" ", b"\0", b"*", b"\x1a"], ids=["spaces", "zeros", "stars", "eof-bytes"])
@pytest.mark.parametrize("end", [b"\x1a", b""], ids=["eof", "no-eof"])
def test_padded_records_read_by_the_headers_length(tmp_path, extra, filler, end):
    # A star or an end-of-file byte read at the wrong stride would mark a record deleted.
    shp = lines_over(tmp_path / "t", CLASS_N, ROADS, pad=filler * extra, end=end)
    props, warned = read_warned(shp)
    assert props == pyshp_records(shp) and [p["n"] for p in props] == [1000, 1001, 1003, 1004, 1005]
    assert warned == [stride_warning(shp, 27 + extra, 27 + extra, f"by the header, {CONFIRMED}"),
                      f"{shp}: left out 1 shape whose .dbf record is marked deleted"]


@pytest.mark.parametrize("record_length, count", [
    (1, None), (16, None), (40, None),
    (3, 17),   # shorter than the fields, and 17 of it make up the 3 records' bytes
    (34, 2),   # twice the fields', with a count of about half the records
    (20, 10),  # longer than the fields, with a count too high for the file
])
@pytest.mark.parametrize("shx", [True, False], ids=["shx", "no-shx"])
def test_records_laid_out_by_the_fields_under_a_patched_header(tmp_path, record_length, count, shx):
    # Fields add up to 17 bytes; the first name is not UTF-8, so it is decoded again from the file. Where the
    # header's count does not fit the fields' length, the shapes' does: the table holds 3 records, none left
    # without attributes, and the counts' own warning does not arise.
    clean, _ = read_warned(lines_over(tmp_path / "clean", CLASS_NAME, NAMED))
    shp = lines_over(tmp_path / "t", CLASS_NAME, NAMED, record_length=record_length, count=count, shx=shx)
    props, warned = read_warned(shp)
    assert props == clean == [{"class": "road", "name": "C\ufffdte"}, {"class": "rail", "name": "Mali"},
                              {"class": "power", "name": "Niger"}]
    why = (CONFIRMED if count is None else
           f"which the file's size and the .shp's 3 shapes confirm; the table holds 3 records, not the header's {count}")
    assert warned[0] == (f"{shp}: the .dbf header gives records of {record_length} bytes, its fields add up to 17; "
                         f"records are read 17 bytes apart, by the fields, {why}")
    assert len(warned) == 2 and "cannot decode in 1 record" in warned[1]


@pytest.mark.parametrize("cut", [1, 20, 34], ids=["in-the-padding", "in-the-fields", "a-record-and-more"])
def test_a_cut_short_padded_table_reads_its_whole_records(tmp_path, cut):
    rows = ROADS[:2] + ROADS[3:]  # none deleted
    shp = lines_over(tmp_path / "t", CLASS_N, rows, shapes=3, pad=b"   ", end=b"")
    dbf = tmp_path / "t.dbf"
    dbf.write_bytes(dbf.read_bytes()[:-cut])
    props, warned = read_warned(shp)
    assert props == pyshp_records(shp, 3)
    whole = {1: 5, 20: 4, 34: 3}[cut]  # 30-byte records, of which the fields fill the first 27
    tail = "" if whole == 5 else f"; the file holds {whole} of 5 records whole, {5 - whole} cannot be read"
    assert warned == [stride_warning(shp, 30, 30, "by the header: the file's size fits neither") + tail,
                      f"{shp}: the .shp holds 3 shapes and the .dbf 5 records; shapes and records are paired by "
                      "position, and a shape without a record has no attributes"]
    # A shape whose record the file cuts short fails the read, as pyshp's walk does, after the warning.
    short = lines_over(tmp_path / "all", CLASS_N, rows, pad=b"   ", end=b"")
    (tmp_path / "all.dbf").write_bytes(dbf.read_bytes())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if whole == 5:  # pyshp reads 30 bytes a record, and so fails the last
            assert [p for _, p in gj.read_vectors(short)[0]] == pyshp_records(short, 4) + [
                {"class": "road", "n": 1005}]
        else:
            with pytest.raises(struct.error, match="unpack requires a buffer of 27 bytes"):
                gj.read_vectors(short)
    assert str(caught[0].message) == stride_warning(short, 30, 30, "by the header: the file's size fits neither") + tail


@pytest.mark.parametrize("pad, count, shapes, why", [
    (b" " * 9, None, 8, f"by the header, {CONFIRMED}"),  # 8 x 27 bytes = 6 x 36
    (b"\0" * 27, 4, 12, "by the header: the file's size fits neither"),  # 12 x 27 = 6 x 54
], ids=["count-fits-the-header", "count-fits-neither"])
def test_padding_that_the_shapes_count_would_read_as_records(tmp_path, pad, count, shapes, why):
    # The shapes' count fits the fields' length, at which some records would start with no deletion flag.
    shp = lines_over(tmp_path / "t", CLASS_N, ROADS, shapes=shapes, pad=pad, count=count)
    props, warned = read_warned(shp)
    records = count or 6
    assert props == [{"class": "road" if i % 2 else "rail", "n": 1000 + i} for i in range(records) if i != 2] + [
        {}] * (shapes - records)
    assert warned == [stride_warning(shp, 27 + len(pad), 27 + len(pad), why),
                      f"{shp}: left out 1 shape whose .dbf record is marked deleted",
                      f"{shp}: the .shp holds {shapes} shapes and the .dbf {records} records; shapes and records are "
                      "paired by position, and a shape without a record has no attributes"]


@pytest.mark.parametrize("record_length, end, count, shapes, why", [
    (24, b"\x1a\x1a\x1a", None, 2, "the file's size fits neither and the header's length cannot hold them"),
    # 3 x 18 bytes = 2 x 27; one shape, so that neither count confirms the fields' length
    (18, b"\x1a", 3, 1, "the header's length cannot hold them, though the file's size fits it; the file holds 2 of 3 "
                        "records whole, 1 cannot be read"),
], ids=["fits-neither", "fits-the-header"])
def test_a_header_too_short_for_its_fields_is_never_the_stride(tmp_path, record_length, end, count, shapes, why):
    shp = lines_over(tmp_path / "t", CLASS_N, ROADS[:2], record_length=record_length, end=end, count=count,
                     shapes=shapes)
    props, warned = read_warned(shp)
    assert [p["n"] for p in props] == [1000, 1001][:shapes]
    counts = [] if count is None else [f"{shp}: the .shp holds 1 shape and the .dbf 3 records; shapes and records are "
                                       "paired by position, and a shape without a record has no attributes"]
    assert warned == [stride_warning(shp, record_length, 27, f"by the fields: {why}")] + counts


@pytest.mark.parametrize("count", [0, 3, 12])
@pytest.mark.parametrize("shx, vertices", [(True, 2), (False, 2), (False, 5000)],
                         ids=["shx", "no-shx", "no-shx-long-shapes"])
def test_a_header_count_that_the_shapes_overrule(tmp_path, count, shx, vertices):
    # Records of the fields' length as many as the shapes: the table holds them all. Shapes of 80 kB
    # each are counted from the .shp's record headers too.
    clean, _ = read_warned(lines_over(tmp_path / "clean", CLASS_N, ROADS))
    shp = lines_over(tmp_path / "t", CLASS_N, ROADS, count=count, shx=shx, vertices=vertices)
    props, warned = read_warned(shp)
    assert props == clean and len(props) == 5
    assert warned == [f"{shp}: the .dbf header gives {count} records; the table holds 6 records of 27 bytes, as many "
                      "as the .shp's shapes, which the file's size confirms",
                      f"{shp}: left out 1 shape whose .dbf record is marked deleted"]


def marked_rows(n, rng):
    """n records, each with a marker text, number and date of its own; about one in ten marked deleted."""
    return [(b"*" if rng.random() < 0.1 else b" ", [b"r%d" % i, b"%d" % (100 + i), b"200001%02d" % (i + 1)])
            for i in range(n)]


def own_values(i):
    return {"mark": f"r{i}", "n": 100 + i, "d": datetime.date(2000, 1, i + 1)}


def damaged_table(base, rng):
    """A table of marked rows under a .shp of as many shapes (its .shx at times removed), its header's record
    length and count patched at random, its records laid out by the fields or by the header's longer length
    (padded with any filler), with or without the end-of-file byte. Returns the .shp and the rows."""
    fields = [(b"mark", b"C", int(rng.integers(2, 12)), 0), (b"n", b"N", int(rng.integers(3, 9)), 0),
              (b"d", b"D", 8, 0)]
    rows = marked_rows(int(rng.integers(1, 10)), rng)
    n, size = len(rows), 1 + sum(f[2] for f in fields)
    length = int(rng.choice([size, size - rng.integers(1, size), size + rng.integers(1, 2 * size),
                             size * rng.integers(2, 4), max(1, size // rng.integers(2, 4)),
                             rng.choice([d for d in range(1, size + 1) if n * size % d == 0])]))
    stride = length if length > size and rng.random() < 0.5 else size
    pad = bytes([rng.choice([32, 0, 42, 26, int(rng.integers(256))])]) * (stride - size)
    filling = n * stride // length if n * stride % length == 0 else n  # records of the header's length
    count = int(rng.choice([n, n + rng.integers(1, n + 1), max(0, n - rng.integers(1, n + 1)), n // 2, 2 * n, filling]))
    shp = lines_over(base, fields, rows, record_length=length, pad=pad, end=rng.choice([b"\x1a", b""]), count=count,
                     shx=rng.random() < 0.7)
    return shp, rows


def strays(shp, rows):
    """The shapes of a read that carry a value of another record than their own."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        feats, _ = gj.read_vectors(shp)
    found = []
    for g, props in feats:
        i = round(g.coords[0][0] - 0.5)
        others = [own_values(j) for j in range(len(rows)) if j != i]
        if any(v == o[k] or (isinstance(v, str) and o["mark"] in v) for k, v in props.items() for o in others):
            found.append((i, props))
    return found


def test_damaged_tables_never_give_a_shape_another_records_values(tmp_path):
    rng = np.random.default_rng(7)
    for k in range(800):
        shp, rows = damaged_table(tmp_path / f"t{k}", rng)
        assert strays(shp, rows) == [], shp.with_suffix(".dbf").read_bytes()


# ---------------------------------------------------------- value by value

NUMBER, DECIMAL = (b"n", b"N", 8, 0), (b"f", b"F", 8, 2)
DATE, LOGICAL, TEXT = (b"d", b"D", 8, 0), (b"l", b"L", 1, 0), (b"t", b"C", 8, 0)
NONE_WARNING = "values that their field type cannot parse in 1 record read as None"


@pytest.mark.parametrize("field, raw, value, unparsable", [
    (NUMBER, b"   42", 42, False),
    (NUMBER, b"1e3", 1000, False),             # a whole number written as a float is truncated
    (NUMBER, b"abc", None, False),             # text that spells no number is None, as ever
    (NUMBER, b"****", None, False),            # QGIS's null
    (NUMBER, b"nan", None, False),
    (NUMBER, b"1e999", None, True),            # too large for a whole number
    (DECIMAL, b"1e999", math.inf, False),
    (DECIMAL, b"-2.25", -2.25, False),
    (DATE, b"20200102", datetime.date(2020, 1, 2), False),
    (DATE, b"20201399", "20201399", False),    # no valid date: kept as its text
    (DATE, b"00000000", None, False),
    (DATE, b"2020\xe9\xe901", None, True),     # ... whose text is not UTF-8
    (LOGICAL, b"T", True, False),
    (LOGICAL, b"n", False, False),
    (LOGICAL, b"?", None, False),
    (TEXT, b" road ", "road", False),
])
def test_each_value_parsed_on_its_own(tmp_path, field, raw, value, unparsable):
    fields = [(b"class", b"C", 6, 0), field]
    shp = lines_over(tmp_path / "t", fields, [(b" ", [b"road", b"1"]), (b" ", [b"rail", raw])])
    props, warned = read_warned(shp)
    name = field[0].decode()
    assert props[1] == {"class": "rail", name: value} and props[0]["class"] == "road"
    assert warned == ([f"{shp}: {NONE_WARNING}"] if unparsable else [])


def test_unparsable_values_share_the_files_one_warning(tmp_path):
    fields = [(b"class", b"C", 6, 0), NUMBER, DATE, (b"name", b"C", 6, 0)]
    rows = [(b" ", [b"road", b"1e999", b"2020\xe9\xe901", b"a\xe9"]), (b" ", [b"rail", b"7", b"20200102", b"b"]),
            (b" ", [b"road", b"1e999", b"", b"c\xe9"])]
    shp = lines_over(tmp_path / "t", fields, rows)
    props, warned = read_warned(shp)
    assert props == [{"class": "road", "n": None, "d": None, "name": "a\ufffd"},
                     {"class": "rail", "n": 7, "d": datetime.date(2020, 1, 2), "name": "b"},
                     {"class": "road", "n": None, "d": None, "name": "c\ufffd"}]
    assert warned == [f"{shp}: bytes that utf-8 cannot decode in 2 records read as U+FFFD, values that their field "
                      "type cannot parse in 2 records read as None; name the table's code page in a .cpg file beside "
                      "the Shapefile (e.g. 'ISO-8859-1' or '1252')"]


@pytest.fixture(scope="module")
def ls():
    return LabelSpace.load("lines")


def picture(tmp_path):
    img = tmp_path / "p.png"
    cv2.imwrite(str(img), np.zeros((20, 40, 3), np.uint8))
    return {"image": img, "bounds": {"west": 0.0, "south": 0.0, "east": 4.0, "north": 2.0}}


def test_conversion_keeps_shapes_whose_other_values_fail(tmp_path, ls):
    rows = [(b" ", [b"road", b"1e999", b"2020\xe9\xe901"]), (b" ", [b"rail", b"3", b"20200102"])]
    shp = lines_over(tmp_path / "t", [(b"class", b"C", 6, 0), NUMBER, DATE], rows)
    with pytest.warns(UserWarning, match="cannot parse in 1 record"):
        r = gj.convert_geo(shp, ls, tmp_path / "out", **picture(tmp_path))
    assert [ls.spec(a.category_id).name for a in r.doc.annotations] == ["road", "rail"] and r.skipped == {}


# ------------------------------------------------------------- code pages

@pytest.mark.parametrize("cpg", ["UTF-16", "UTF-32", "utf-16-le", "punycode", "UTF-7", "hz"])
def test_cpg_that_no_table_can_be_in_is_ignored(tmp_path, cpg):
    shp = lines_over(tmp_path / "t", CLASS_NAME, NAMED[1:], cpg=cpg)
    props, warned = read_warned(shp)
    assert props == [{"class": "rail", "name": "Mali"}, {"class": "power", "name": "Niger"}]
    assert len(warned) == 1 and warned[0].startswith(f"{tmp_path / 't.cpg'}: {cpg!r} names ")
    assert warned[0].endswith("in which a table's bytes are neither ASCII nor one byte per character; "
                              "the .cpg is ignored")


@pytest.mark.parametrize("cpg, codec", [("Shift_JIS", "shift_jis"), ("UTF-8", "utf-8"), ("cp037", "cp037")])
def test_ascii_compatible_and_one_byte_code_pages_are_used(tmp_path, cpg, codec):
    name = "\u6771\u4eac" if codec == "shift_jis" else "Mali"
    fields = [(n.decode().encode(codec), t, size, d) for n, t, size, d in CLASS_NAME]  # EBCDIC names too
    values = [v.ljust(f[2]).encode(codec) for v, f in zip(["rail", name], CLASS_NAME)]
    props, warned = read_warned(lines_over(tmp_path / "t", fields, [(b" ", values)], cpg=cpg))
    assert props == [{"class": "rail", "name": name}] and warned == []


# ------------------------------------------------------------ look-ups

class Interrupting:
    """Raises `error` whenever the attribute `name` is looked up; has no other attribute."""

    def __init__(self, name, error):
        self._name, self._error = name, error

    def __getattr__(self, name):
        if name == self._name:
            raise self._error
        raise AttributeError(name)


@pytest.mark.parametrize("call, name, error", [
    (geometry.explode_lines, "geom_type", KeyboardInterrupt),
    (geometry.explode_lines, "geom_type", SystemExit),
    (geometry.explode_lines, "geom_type", RuntimeError),
    # Any ordinary error there leaves the mask to OpenCV, which gives its own.
    (lambda mask: rastergrade.dilate_mask(mask, 1), "__array__", KeyboardInterrupt),
    (lambda mask: rastergrade.dilate_mask(mask, 1), "__array__", SystemExit),
])
def test_lookups_let_errors_other_than_no_attribute_through(call, name, error):
    with pytest.raises(error):
        call(Interrupting(name, error))


class EmptyNonLine:
    """Looks like an empty geometry of no line type; its emptiness cannot be read."""
    geom_type = "Point"

    @property
    def is_empty(self):
        raise KeyboardInterrupt


def test_emptiness_lookup_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        geometry.explode_lines(EmptyNonLine())
    with pytest.raises(TypeError, match="got Point"):
        geometry.explode_lines(type("P", (), {"geom_type": "Point"})())


def test_shape_type_lookup_lets_interrupts_through(tmp_path, monkeypatch):
    shp = lines_over(tmp_path / "t", CLASS_NAME, NAMED)

    class Raising:
        def __set_name__(self, owner, name):
            pass

        def __get__(self, obj, owner=None):
            raise KeyboardInterrupt

        def __set__(self, obj, value):
            pass

    monkeypatch.setattr(shapefile.Shape, "shapeType", Raising(), raising=False)
    with pytest.raises(KeyboardInterrupt):
        gj.read_vectors(shp)


def test_record_attributes_lookup_lets_interrupts_through(tmp_path, ls, monkeypatch):
    shp = lines_over(tmp_path / "t", CLASS_NAME, NAMED)
    real = gj.TrazelAnnotation

    class Annotation(real):
        interrupts = [KeyboardInterrupt]  # at the first read of a made line's attributes only

        def __post_init__(self):
            super().__post_init__()
            self._made = True

        @property
        def attributes(self):
            if getattr(self, "_made", False) and Annotation.interrupts:
                raise Annotation.interrupts.pop()
            return self._attributes

        @attributes.setter
        def attributes(self, value):
            self._attributes = value

    monkeypatch.setattr(gj, "TrazelAnnotation", Annotation)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(KeyboardInterrupt):
            gj.convert_geo(shp, ls, tmp_path / "out", **picture(tmp_path))


@pytest.mark.parametrize("error", ["KeyboardInterrupt", "SystemExit(3)"])
def test_base_module_lookup_lets_interrupts_through(error):
    code = f"""
import sys, types
import ostrel_trazel.data.converters.base as real
stub = types.ModuleType(real.__name__)
def lookup(name):
    raise {error}
stub.__getattr__ = lookup
sys.modules[real.__name__] = stub
try:
    from ostrel_trazel.data.converters import geojson
except BaseException as e:
    print(type(e).__name__)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT,
                         env={"PYTHONPATH": str(ROOT)})
    assert out.stdout.strip() == error.split("(")[0], out.stderr


# ------------------------------------------------------ deleted records

@pytest.mark.parametrize("tile", [False, True])
def test_shapes_of_deleted_records_are_counted_as_skipped(tmp_path, ls, tile):
    rows = [(b"*", [b"road", b"a"]), (b" ", [b"rail", b"b"]), (b"*", [b"road", b"c"])]
    shp = lines_over(tmp_path / "t", CLASS_NAME, rows)
    opts = gj.GeoConvertOptions(tile=tile, chip=20, overlap=0, neg_keep=1.0)
    with pytest.warns(UserWarning, match="left out 2 shapes"):
        r = gj.convert_geo(shp, ls, tmp_path / "out", opts, **picture(tmp_path))
    assert r.skipped["deleted_record"] == 2 and r.doc.info["conversion"]["n_features"] == 1
    r.doc.save(tmp_path / "out" / "doc.json")
    saved = json.loads((tmp_path / "out" / "doc.json").read_text())
    assert saved["info"]["conversion"]["skipped"]["deleted_record"] == 2
    with pytest.warns(UserWarning, match="left out 2 shapes"):
        assert gj.read_vectors(shp)[0][0][1] == {"class": "rail", "name": "b"}  # a read alone counts nowhere
