// Vector file reading: the suffix dispatch, the GeoJSON reader with its
// legacy 'crs' member, and the lookup of a Shapefile's projection file.
#include <initializer_list>
#include <string>

#include "geojson.h"

namespace trazel::geoconv {

namespace {

void require_text_or_none(py::handle v, const char* name) {
  if (!v.is_none() && !PyUnicode_CheckExact(v.ptr())) raise_kind(name, "a str or None", v);
}

// Raises ConverterError naming the first byte of the file that UTF-8
// refuses: the text reader's own error gives no offset in the file.
void raise_if_not_utf8(py::handle path) {
  py::bytes raw = as_path(path).attr("read_bytes")();
  py::object start;
  try {
    raw.attr("decode")("utf-8");
    return;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    start = e.value().attr("start");
  }
  py::str msg = py::str("{}: not valid UTF-8: byte 0x{:02x} at offset {}").format(path, raw[start], start);
  PyErr_SetObject(G("ConverterError").ptr(), msg.ptr());
  raise_pending();
}

// The JSON value of a file read as UTF-8; the file is closed on every path.
py::object load_json(py::handle path) {
  py::object f = import_attr("builtins", "open")(path, py::arg("encoding") = "utf-8");
  py::object text;
  try {
    text = f.attr("read")();
  } catch (py::error_already_set& e) {
    f.attr("close")();
    if (e.matches(PyExc_UnicodeDecodeError)) raise_if_not_utf8(path);
    throw;
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return G("json").attr("loads")(text);
}

// Shapely 1.8's shape() emits a ShapelyDeprecationWarning whenever it
// raises its GeometryTypeError: for a type it does not know (also a member
// of a collection), and for empty coordinates of a type without an empty
// counterpart. Such mappings are refused here before Shapely is asked; any
// other failure is left to shape() itself.
bool is_empty_coordinates(py::handle c) {
  if (c.is_none()) return true;
  if (!PyList_Check(c.ptr()) && !PyTuple_Check(c.ptr())) return false;
  for (py::handle item : c)
    if (!is_empty_coordinates(item)) return false;
  return true;  // also no item at all
}

bool one_of(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

bool known_type(py::handle g) {
  if (!PyDict_Check(g.ptr())) return true;
  py::object t = mapping_get(g, "type");
  if (!PyUnicode_Check(t.ptr())) return false;
  const std::string low = py::str(t.attr("lower")()).cast<std::string>();
  if (!one_of(low, {"point", "linestring", "linearring", "polygon", "multipoint", "multilinestring",
                    "multipolygon", "geometrycollection"}))
    return false;
  const bool has_coords = py::reinterpret_borrow<py::dict>(g).contains("coordinates");
  if (has_coords && is_empty_coordinates(mapping_get(g, "coordinates")))
    return one_of(low, {"point", "multipoint", "linestring", "multilinestring", "polygon", "multipolygon"});
  if (low == "geometrycollection") {
    py::object members = mapping_get(g, "geometries", py::list());
    if (PyList_Check(members.ptr()) || PyTuple_Check(members.ptr()))
      for (py::handle m : members)
        if (!known_type(m)) return false;
  }
  return true;
}

// Shapely's shape(g), None when g cannot become a geometry.
py::object geometry_or_none(py::handle g) {
  if (!truth(g) || !known_type(g)) return py::none();
  try {
    return G("shape")(g);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  }
}

py::object get_or_none(py::handle d, const char* key) { return mapping_get(d, key); }

}  // namespace

py::tuple read_vectors(py::object path, py::object assume_crs) {
  require_text_or_none(assume_crs, "assume_crs");
  py::object p = as_path(path);
  py::str suffix = p.attr("suffix");
  py::object lower = suffix.attr("lower")();
  if (truth(G("_VECTOR_JSON_SUFFIXES").attr("__contains__")(lower))) return read_geojson(p, assume_crs);
  if (lower.equal(py::str(".shp"))) return read_shapefile(p, assume_crs);
  raise_converter("unsupported vector format " + repr_of(suffix) + " (expected .geojson/.json/.shp)");
}

py::object crs_from_geojson(py::object d) {
  arg_dict(d, "d");
  py::object c = get_or_none(d, "crs");
  if (!truth(c)) return py::none();
  if (PyUnicode_Check(c.ptr())) return c;
  if (!PyDict_Check(c.ptr())) return py::none();
  py::object props = get_or_none(c, "properties");
  py::object name = truth(props) ? props.attr("get")("name") : py::object(py::none());
  if (!truth(name)) name = get_or_none(c, "name");
  if (!truth(name)) return py::none();
  py::str text = cfg_str(name);
  if (truth(text.attr("upper")().attr("endswith")("CRS84"))) return py::str("EPSG:4326");
  return text;
}

py::tuple read_geojson(py::object path, py::object assume_crs) {
  require_text_or_none(assume_crs, "assume_crs");
  py::object d = load_json(path);
  const std::string where = py::str(path).cast<std::string>();
  if (!PyDict_Check(d.ptr())) raise_converter(where + ": top level must be an object");
  py::object t = get_or_none(d, "type");
  py::object feats;
  bool bare = false;
  if (t.equal(py::str("FeatureCollection"))) {
    feats = get_or_none(d, "features");
    if (!truth(feats)) feats = py::list();
  } else if (t.equal(py::str("Feature"))) {
    feats = py::make_tuple(d);
  } else if (truth(t)) {
    feats = py::make_tuple(d);
    bare = true;
  } else {
    raise_converter(where + ": not a GeoJSON object (no 'type')");
  }

  py::object crs = crs_from_geojson(d);
  if (!(PyUnicode_Check(crs.ptr()) && truth(crs))) crs = truth(assume_crs) ? assume_crs : py::str("EPSG:4326");

  py::list entries;
  py::object dict_type = import_attr("builtins", "dict");
  for (py::handle feat : py::reinterpret_borrow<py::iterable>(py::iter(feats))) {
    py::object g = py::none(), p = py::none();
    if (bare) {
      g = py::reinterpret_borrow<py::object>(feat);
    } else if (PyDict_Check(feat.ptr())) {
      g = get_or_none(feat, "geometry");
      p = get_or_none(feat, "properties");
    }
    py::object props = truth(p) ? dict_type(p) : py::dict();
    entries.append(py::make_tuple(geometry_or_none(g), props));
  }
  return py::make_tuple(entries, crs);
}

py::object find_prj(py::object path) {
  py::object p = as_path(path);
  for (const char* suffix : {".prj", ".PRJ"}) {
    py::object candidate = p.attr("with_suffix")(suffix);
    if (truth(candidate.attr("exists")())) return candidate;
  }
  return py::none();
}

}  // namespace trazel::geoconv
