// Shapefile reading through pyshp, which is loaded only here: the CRS from
// the .prj beside the file (else the caller's), then every shape record.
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
  py::object reader = shapefile.attr("Reader")(path_text);
  py::list features;
  try {
    for (py::handle sr : reader.attr("iterShapeRecords")()) {
      py::object geom = shape_geometry(sr.attr("shape"), null_type);
      features.append(py::make_tuple(geom, record_attributes(sr.attr("record"))));
    }
  } catch (...) {
    reader.attr("close")();
    throw;
  }
  reader.attr("close")();
  return py::make_tuple(features, py::str(crs));
}

}  // namespace trazel::geoconv
