// Feature explosion into open two-dimensional lines, and class labels from
// feature properties; both count what they drop in the caller's counter.
#include <string>

#include "arrays.h"
#include "geojson.h"

namespace trazel::geoconv {

namespace {

// The geometry with Z removed (Shapely 1.8 has no force_2d).
py::object force_2d(py::object geom) {
  // A geometry without Z comes back as the same object, so the transform runs only where there is
  // a Z to drop.
  if (!truth(geom.attr("has_z"))) return geom;
  // Kept for the process: never released at interpreter shutdown.
  static PyObject* drop_z = py::cpp_function([](py::object x, py::object y,
                                                py::object) { return py::make_tuple(x, y); },
                                             py::arg("x"), py::arg("y"), py::arg("z") = py::none())
                                .release()
                                .ptr();
  return G("transform")(py::handle(drop_z), geom);
}

// Appends the lines of `more` (a list, or None for none) to `out`.
void extend(py::list& out, py::handle more) {
  if (more.is_none()) return;
  for (py::handle line : more) out.append(line);
}

py::object checked_explode_lines(py::object geom) {
  // The function is looked up in the module at each call, so its result is checked here before
  // extend() iterates over it. None passes the check, and for a bare line geometry it reaches the
  // caller of explode_feature as None.
  py::object lines = G("explode_lines")(geom);
  if (!lines.is_none() && !PyList_Check(lines.ptr()))
    raise_type("explode_lines must return a list or None, got " + type_name(lines));
  return lines;
}

// Changes ASCII letters only, so the counter keys built from it do not depend on the locale.
std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The exterior comes first, then the interiors in their order; a ring that to_line leaves with
// fewer than two points adds nothing.
py::list ring_lines(py::object poly) {
  py::object asarray = G("np").attr("asarray");
  py::list rings;
  rings.append(poly.attr("exterior"));
  for (py::handle r : poly.attr("interiors")) rings.append(r);
  py::list out;
  for (py::handle r : rings) {
    geom::Line line = to_line(asarray(r.attr("coords"), py::arg("dtype") = "float64"));
    if (line.size() > 1) out.append(from_line(line));
  }
  return out;
}

py::object explode_feature(py::object geom, py::object polygons, py::object skipped) {
  const bool boundary = arg_str(polygons, "polygons") == "boundary";
  if (geom.is_none() || truth(geom.attr("is_empty"))) {
    count(skipped, "empty_geometry");
    return py::list();
  }
  geom = force_2d(geom);
  const std::string t = py::str(geom.attr("geom_type")).cast<std::string>();
  if (t == "LineString" || t == "LinearRing" || t == "MultiLineString") return checked_explode_lines(geom);
  if (t == "Polygon" || t == "MultiPolygon") {
    // Every mode but "boundary" drops the geometry, and a MultiPolygon adds 1 to the counter
    // however many parts it has.
    if (!boundary) {
      count(skipped, "polygon");
      return py::list();
    }
    if (t == "Polygon") return ring_lines(geom);
    py::list out;
    for (py::handle part : geom.attr("geoms")) extend(out, ring_lines(py::reinterpret_borrow<py::object>(part)));
    return out;
  }
  if (t == "Point" || t == "MultiPoint") {
    count(skipped, "point");
    return py::list();
  }
  // Each member goes through the whole function and counts its own drop: a LineString with two
  // Points gives the line's pieces and adds 2 to "point".
  if (t == "GeometryCollection") {
    py::list out;
    for (py::handle member : geom.attr("geoms"))
      extend(out, explode_feature(py::reinterpret_borrow<py::object>(member), polygons, skipped));
    return out;
  }
  count(skipped, lower(t).c_str());
  return py::list();
}

// Returns (id, label) on success, (None, None) when there is no label, and (None, label) when the
// label space resolves it to None.
py::tuple resolve_label(py::object props, py::object opts, py::object labelspace, py::object skipped) {
  py::dict p = arg_dict(props, "props");
  py::object raw = opts.attr("class_const");
  // A class_const wins over the feature's properties, and the blank check below does not apply to
  // it.
  if (raw.is_none()) {
    // The result is a borrowed reference; null means a missing key unless an exception is set.
    PyObject* v = PyDict_GetItemWithError(p.ptr(), opts.attr("class_field").ptr());
    if (!v && PyErr_Occurred()) raise_pending();
    raw = v ? py::reinterpret_borrow<py::object>(v) : py::none();
    // Only None and blank text count as missing: a numeric 0 goes on as the label "0".
    if (raw.is_none() || (PyUnicode_Check(raw.ptr()) && !truth(raw.attr("strip")()))) {
      count(skipped, "no_label");
      return py::make_tuple(py::none(), py::none());
    }
  }
  py::object label = py::str(raw).attr("strip")();
  py::object class_map = opts.attr("class_map");
  if (!class_map.is_none() && truth(class_map)) {
    const int has = PySequence_Contains(class_map.ptr(), label.ptr());
    if (has < 0) raise_pending();
    // Keys match the stripped text, so a property 7 needs the key "7"; a label outside the map
    // stays as it is.
    if (has) label = py::str(class_map[label]);
  }
  py::object cid = labelspace.attr("resolve")(label);
  if (cid.is_none()) {
    count(skipped, py::str("ignored_label:") + py::str(label));
    return py::make_tuple(py::none(), label);
  }
  return py::make_tuple(cid, label);
}

}  // namespace trazel::geoconv
