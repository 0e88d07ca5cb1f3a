// Shapefile reading through pyshp, which is loaded only here: the CRS from
// the .prj beside the file (else the caller's), then every shape with the
// record of its index in the attribute table, and a warning for what did
// not fit: a record length that differs from the fields' (with the one the
// records are read by) or a record count that the shapes' overrules,
// deleted records (also counted as skipped), counts that differ,
// undecodable bytes and values that their type cannot parse.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "geojson_dbf.h"

namespace trazel::geoconv {

namespace {

// The CRS text of a projection file; "" when it is blank.
std::string prj_crs(py::handle prj) {
  py::bytes raw = prj.attr("read_bytes")();
  py::str text = raw.attr("decode")("utf-8", "replace").attr("strip")();
  if (!truth(text)) return "";
  std::string message;
  try {
    py::object crs = G("CRS").attr("from_wkt")(text);
    py::object s = G("crs_to_string")(crs);
    return truth(s) ? py::str(s).cast<std::string>() : std::string();
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    message = py::str(e.value()).cast<std::string>();
  }
  raise_converter(py::str(prj).cast<std::string>() + ": cannot parse projection WKT: " + message);
}

py::object shape_geometry(py::handle shp, py::handle null_type) {
  py::object t = attr_or(shp, "shapeType", py::int_(0));
  if (t.is_none() || t.equal(null_type)) return py::none();
  try {
    return G("shape")(shp.attr("__geo_interface__"));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  }
}

// What a walk over the file found beside its features.
struct ShapefileWalk {
  py::list features;
  int64_t shapes = 0, records = -1;  // records -1: no .dbf was read
  int64_t deleted = 0, undecodable = 0, unparsable = 0, undecodable_names = 0;
  py::object codec;
  bool from_cpg = false;
};

// The .dbf's record count for a file without shapes, whose table the walk
// never opened; -1 without a readable .dbf.
int64_t record_count(py::handle reader) {
  if (!truth(reader.attr("dbf"))) return -1;
  try {
    return static_cast<int64_t>(py::len(reader));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return -1;
  }
}

py::str counted(int64_t n, const char* one, const char* many) {
  return py::str("{} {}").format(n, n == 1 ? one : many);
}

int64_t be32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
}

// The number of shapes that pyshp's walk yields: the count of the .shx,
// where the walk goes by one, else the records of the .shp stepped over by
// their headers as the walk steps (reading a window of them at a time and
// leaving the file where it was); -1 where that walk would never end.
int64_t shape_count(py::handle reader) {
  py::object indexed = reader.attr("numShapes");
  if (!indexed.is_none() && truth(indexed)) return std::max<int64_t>(0, cfg_int(indexed));
  py::object shp = reader.attr("shp");
  py::object resume = shp.attr("tell")();
  shp.attr("seek")(0, 2);
  const int64_t end = cfg_int(shp.attr("tell")());
  constexpr int64_t kWindow = 1 << 16;
  py::bytes window("");
  int64_t n = 0, pos = 100, window_at = 0;  // the records start after the file's 100-byte header
  while (pos < end) {
    const int64_t held = static_cast<int64_t>(PyBytes_GET_SIZE(window.ptr()));
    if (pos < window_at || pos + 8 > window_at + held) {
      shp.attr("seek")(pos);
      window = shp.attr("read")(kWindow);
      window_at = pos;
      if (PyBytes_GET_SIZE(window.ptr()) < 8) break;  // the walk fails at this record
    }
    const int64_t step = 8 + 2 * be32(PyBytes_AS_STRING(window.ptr()) + (pos - window_at) + 4);
    if (step <= 0) {
      n = -1;
      break;
    }
    ++n;
    pos += step;
  }
  shp.attr("seek")(resume);
  return n;
}

// Why the records are read at the table's stride, for the warning.
py::str stride_reason(const AttributeTable& t) {
  using Stride = AttributeTable::Stride;
  switch (t.stride_choice()) {
    case Stride::header_confirmed: return py::str("by the header, which the file's size confirms");
    case Stride::fields_confirmed: return py::str("by the fields, which the file's size confirms");
    case Stride::header_by_shapes:
    case Stride::fields_by_shapes:
      return py::str("by the {}, which the file's size and the .shp's {} confirm; the table holds {}, not the "
                     "header's {}")
          .format(t.stride_choice() == Stride::header_by_shapes ? "header" : "fields",
                  counted(t.size(), "shape", "shapes"), counted(t.size(), "record", "records"),
                  t.header_record_count());
    case Stride::header_unconfirmed: return py::str("by the header: the file's size fits neither");
    case Stride::fields_unconfirmed:
      return py::str("by the fields: the file's size fits neither and the header's length cannot hold them");
    case Stride::fields_over_fitting_header:
      return py::str("by the fields: the header's length cannot hold them, though the file's size fits it");
  }
  return py::str();
}

// The warning for a table whose header's record length is not its fields'
// sum: the stride that its records are read by, and why; where the file
// ends before the last record's fields, how many it holds whole. A table
// whose header's length is its fields' warns only where the shapes' count
// overrules the header's.
void report_stride(py::handle path, const AttributeTable& t) {
  if (t.header_record_size() == t.field_record_size()) {
    if (t.stride_choice() == AttributeTable::Stride::header_by_shapes)
      warn_user(py::str("{}: the .dbf header gives {}; the table holds {} of {} bytes, as many as the .shp's "
                        "shapes, which the file's size confirms")
                    .format(path, counted(t.header_record_count(), "record", "records"),
                            counted(t.size(), "record", "records"), t.stride()));
    return;
  }
  py::str msg = py::str("{}: the .dbf header gives records of {} bytes, its fields add up to {}; records are read "
                        "{} bytes apart, {}")
                    .format(path, t.header_record_size(), t.field_record_size(), t.stride(), stride_reason(t));
  if (t.whole_records() < t.size())
    msg = py::str("{}; the file holds {} of {} whole, {} cannot be read")
              .format(msg, t.whole_records(), counted(t.size(), "record", "records"), t.size() - t.whole_records());
  warn_user(msg);
}

// Each shape with the record of the same index; a shape whose record is
// marked deleted is left out, and one beyond the table has no attributes.
ShapefileWalk walk_records(py::handle reader, py::handle null_type, py::handle codec, py::handle path) {
  ShapefileWalk out;
  py::object shapes = py::iter(reader.attr("iterShapes")());
  std::optional<AttributeTable> table;  // opened at the first shape, as pyshp's own pairing reads it
  py::object shp;
  while (next_item(shapes, shp)) {
    const int64_t i = out.shapes++;
    if (!table) {
      table.emplace(py::reinterpret_borrow<py::object>(reader), py::reinterpret_borrow<py::object>(codec),
                    [&] { return shape_count(reader); });
      report_stride(path, *table);  // before any record, which a cut-short file may fail
    }
    py::dict props;
    if (i < table->size() && !table->read(i, props)) {
      ++out.deleted;
      continue;
    }
    out.features.append(py::make_tuple(shape_geometry(shp, null_type), props));
  }
  if (!table) {
    out.records = record_count(reader);
    return out;
  }
  out.records = table->size();
  out.undecodable = table->undecodable_records();
  out.unparsable = table->unparsable_records();
  out.undecodable_names = table->undecodable_names();
  out.codec = table->replacing_codec();
  out.from_cpg = !codec.is_none();
  return out;
}

// The one warning about values: bytes read as U+FFFD, values read as None.
void report_values(py::handle path, const ShapefileWalk& w) {
  const py::str unparsable = py::str("values that their field type cannot parse in {} read as None")
                                 .format(counted(w.unparsable, "record", "records"));
  if (w.undecodable == 0 && w.undecodable_names == 0) {
    if (w.unparsable > 0) warn_user(py::str("{}: {}").format(path, unparsable));
    return;
  }
  py::str where = counted(w.undecodable, "record", "records");
  if (w.undecodable_names > 0)
    where = py::str("{} and {}").format(where, counted(w.undecodable_names, "field name", "field names"));
  py::str what = py::str("bytes that {} cannot decode in {} read as U+FFFD").format(w.codec, where);
  if (w.unparsable > 0) what = py::str("{}, {}").format(what, unparsable);
  const char* advice = w.from_cpg ? "check the code page that the .cpg beside the Shapefile names"
                                  : "name the table's code page in a .cpg file beside the Shapefile "
                                    "(e.g. 'ISO-8859-1' or '1252')";
  warn_user(py::str("{}: {}; {}").format(path, what, advice));
}

// One warning for each kind of trouble the walk met (the record length's
// was given when the table was opened).
void report(py::handle path, const ShapefileWalk& w) {
  if (w.deleted > 0)
    warn_user(py::str("{}: left out {} whose .dbf {} marked deleted")
                  .format(path, counted(w.deleted, "shape", "shapes"), w.deleted == 1 ? "record is" : "records are"));
  if (w.records >= 0 && w.records != w.shapes)
    warn_user(py::str("{}: the .shp holds {} and the .dbf {}; shapes and records are paired by position, and a "
                      "shape without a record has no attributes")
                  .format(path, counted(w.shapes, "shape", "shapes"), counted(w.records, "record", "records")));
  report_values(path, w);
}

}  // namespace

py::tuple read_shapefile(py::object path, py::object assume_crs) {
  if (!assume_crs.is_none() && !PyUnicode_CheckExact(assume_crs.ptr())) raise_kind("assume_crs", "a str or None", assume_crs);
  py::module_ shapefile = py::module_::import("shapefile");

  std::string crs;
  py::object prj = find_prj(path);
  if (!prj.is_none()) crs = prj_crs(prj);
  if (crs.empty() && truth(assume_crs)) crs = assume_crs.cast<std::string>();
  const std::string path_text = py::str(path).cast<std::string>();
  if (crs.empty()) raise_converter(path_text + ": no .prj file; pass assume_vector_crs (e.g. 'EPSG:4326')");

  py::object null_type = shapefile.attr("NULL");
  py::object encoding = shapefile_encoding(path);
  py::object reader_type = shapefile.attr("Reader");
  py::object reader = encoding.is_none()
                          ? reader_type(path_text, py::arg("encodingErrors") = "surrogateescape")
                          : reader_type(path_text, py::arg("encoding") = encoding,
                                        py::arg("encodingErrors") = "surrogateescape");
  ShapefileWalk walk;
  try {
    walk = walk_records(reader, null_type, encoding, py::str(path));
  } catch (...) {
    reader.attr("close")();
    throw;
  }
  reader.attr("close")();
  report(py::str(path), walk);
  if (walk.deleted > 0)
    if (py::handle skipped = ReadingSkips::current()) count(skipped, "deleted_record", walk.deleted);
  return py::make_tuple(walk.features, py::str(crs));
}

}  // namespace trazel::geoconv
