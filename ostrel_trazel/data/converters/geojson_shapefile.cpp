// Shapefile reading through pyshp, which is loaded only here: the CRS from
// the .prj beside the file (else the caller's), then every shape record,
// its attributes decoded in the code page that a .cpg file names.
#include "geojson.h"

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
  py::object t = py::getattr(shp, "shapeType", py::int_(0));
  if (t.is_none() || t.equal(null_type)) return py::none();
  try {
    return G("shape")(shp.attr("__geo_interface__"));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  }
}

py::dict record_attributes(py::handle rec) {
  try {
    return py::dict(import_attr("builtins", "dict")(rec.attr("as_dict")()));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::dict();
  }
}

// The attribute records in file order, deleted ones left out, as pyshp's
// iterRecords gives them. pyshp decodes each record as it reads it, and a
// value its code page cannot decode ends that walk; from there the records
// are read one by one, and one that cannot be decoded comes back as None.
class RecordWalk {
 public:
  explicit RecordWalk(py::handle reader)
      : reader_(py::reinterpret_borrow<py::object>(reader)), records_(reader.attr("iterRecords")()) {}

  // The next record (None for an undecodable one); false at the end.
  bool next(py::object& rec) {
    if (!by_index_) {
      try {
        if (!next_item(records_, rec)) return false;
        last_ = cfg_int(rec.attr("oid"));
        return true;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        by_index_ = true;
        count_ = cfg_int(reader_.attr("numRecords"));
      }
    }
    while (++last_ < count_) {
      try {
        rec = reader_.attr("record")(last_);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        rec = py::none();
        return true;
      }
      if (truth(rec)) return true;  // a deleted record reads as None
    }
    return false;
  }

 private:
  py::object reader_, records_;
  bool by_index_ = false;
  int64_t last_ = -1, count_ = 0;
};

// Shapes paired with records as pyshp's iterShapeRecords pairs them.
py::list walk_records(py::handle reader, py::handle null_type) {
  py::list features;
  py::object shapes = py::iter(reader.attr("iterShapes")());
  RecordWalk records(reader);
  py::object shp, rec;
  while (next_item(shapes, shp)) {
    if (!records.next(rec)) return features;
    py::object geom = shape_geometry(shp, null_type);
    features.append(py::make_tuple(geom, rec.is_none() ? py::dict() : record_attributes(rec)));
  }
  return features;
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
  py::object reader = encoding.is_none() ? shapefile.attr("Reader")(path_text)
                                         : shapefile.attr("Reader")(path_text, py::arg("encoding") = encoding);
  py::list features;
  try {
    features = walk_records(reader, null_type);
  } catch (...) {
    reader.attr("close")();
    throw;
  }
  reader.attr("close")();
  return py::make_tuple(features, py::str(crs));
}

}  // namespace trazel::geoconv
