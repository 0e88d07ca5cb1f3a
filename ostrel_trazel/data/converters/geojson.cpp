// ostrel_trazel.data.converters.geojson: GIS vector polylines (GeoJSON or
// Shapefile) over a georeferenced raster, or a picture with bounds, turned
// into an annotation document, whole or cut into chips, with the pictures it
// references written to disk.
//
// Files: option and result records (geojson_options), vector reading
// (geojson_vectors, geojson_shapefile), feature explosion and labels
// (geojson_explode), picture files and paths (geojson_files), the pipeline
// (geojson_pipeline) and its two emitters (geojson_whole, geojson_tiled, with
// the box index of geojson_index).
#include <exception>

#include "geojson.h"
#include "pymodule.h"

#include "pyclass.h"

namespace py = pybind11;
using namespace trazel;

namespace trazel::geoconv {

namespace {
// Null until the module body sets it, and G passes it straight to the dict lookup, so nothing that
// calls G may run before that. The reference taken there is never given back.
PyObject* g_namespace = nullptr;  // the module's __dict__, kept alive for the process
}

// Because names are read from the module's dict on each call, rebinding one from Python, say Path,
// changes what as_path calls next. PyDict_GetItemString lends its reference and returns null for a
// missing name, which becomes an AttributeError here. The borrow takes a reference of its own, so
// the result outlives a later rebinding.
py::object G(const char* name) {
  PyObject* v = PyDict_GetItemString(g_namespace, name);
  if (!v) throw py::attribute_error(std::string("module has no attribute '") + name + "'");
  return py::reinterpret_borrow<py::object>(v);
}

void raise_converter(const std::string& msg) {
  // The class is fetched by name because it may be the base package's or the local one.
  // error_already_set takes over the pending Python error, so the error has to be set before the
  // throw.
  PyErr_SetString(G("ConverterError").ptr(), msg.c_str());
  throw py::error_already_set();
}

void count(py::handle skipped, py::handle key, int64_t n) {
  py::object s = py::reinterpret_borrow<py::object>(skipped);
  py::object now = s[key];
  // Reads, adds, then stores: a Counter holding 2 under the key ends at 5 for n = 3. With n = 0 a
  // Counter still gains the key, with the value 0.
  s[key] = now + py::int_(n);
}

namespace {
// A borrowed pointer, one per thread, so conversions running on two threads never see each other's
// counter.
thread_local PyObject* t_reading_skips = nullptr;
}

// previous_ is initialised before the body overwrites the thread's pointer, which is what makes
// nesting work: with guard A and then B inside it, current() gives B's counter, then A's once B
// ends, then null. Neither pointer owns a reference, so the caller keeps the counter alive for as
// long as its guard, and guards must end in reverse order on the thread that made them.
ReadingSkips::ReadingSkips(py::handle skipped) : previous_(t_reading_skips) { t_reading_skips = skipped.ptr(); }
ReadingSkips::~ReadingSkips() { t_reading_skips = previous_.ptr(); }
py::handle ReadingSkips::current() { return t_reading_skips; }

py::object as_path(py::handle v) { return G("Path")(v); }

py::object attributes_copy(py::handle record) {
  py::object a = attr_or(record, "attributes", py::none());
  // The copy is shallow: adding or replacing keys leaves the record alone, but nested lists and
  // dicts are still shared with it.
  return truth(a) ? import_attr("builtins", "dict")(a) : py::object(py::dict());
}

void warn_user(const py::str& msg) {
  // Level 1 is the Python line that called into the converter.
  if (PyErr_WarnFormat(PyExc_UserWarning, 1, "%U", msg.ptr()) < 0) raise_pending();
}

}  // namespace trazel::geoconv

namespace {
using namespace trazel::geoconv;

void bind(py::module_& m, const char* module, const char* name) { m.attr(name) = from_import(module, name); }

// Fills the namespace that G reads. No import error is caught here, so a dependency that cannot be
// imported ends the module's set-up.
void import_dependencies(py::module_& m) {
  for (const char* mod : {"json", "os", "warnings", "dataclasses"}) m.attr(mod) = py::module_::import(mod);
  m.attr("Counter") = import_attr("collections", "Counter");
  m.attr("Path") = import_attr("pathlib", "Path");
  m.attr("cv2") = py::module_::import("cv2");
  m.attr("np") = py::module_::import("numpy");
  m.attr("shapely") = py::module_::import("shapely");
  bind(m, "shapely.geometry", "LineString");
  bind(m, "shapely.geometry", "box");
  bind(m, "shapely.geometry", "shape");
  bind(m, "shapely.geometry.base", "BaseGeometry");
  bind(m, "shapely.ops", "transform");
  bind(m, "pyproj", "CRS");
  for (const char* n : {"TrazelAnnotation", "TrazelDoc", "TrazelImage"}) bind(m, "ostrel_trazel.data.trazel_json", n);
  for (const char* n : {"GeoRef", "compute_stretch", "crs_to_string", "georef_from_bounds", "image_size",
                        "load_bounds_file", "read_raster_georef", "read_raster_rgb", "read_raster_window",
                        "reproject_fn"})
    bind(m, "ostrel_trazel.data.geo", n);
  for (const char* n : {"chip_annotations", "make_grid"}) bind(m, "ostrel_trazel.data.tiling", n);
  for (const char* n : {"arc_length", "clip_to_box", "dedupe", "explode_lines"}) bind(m, "ostrel_trazel.geometry", n);
  bind(m, "ostrel_trazel.labelspace", "LabelSpace");
}

// ConverterError and ConverterResult come from the package's base module;
// when it cannot supply both, the module defines its own. Any ordinary error
// counts, Python's or a C++ one (from_import throws a C++ ImportError); exit
// requests and interrupts reach the importer.
void bind_converter_types(py::module_& m) {
  try {
    py::object err = from_import("ostrel_trazel.data.converters.base", "ConverterError");
    m.attr("ConverterError") = err;
    // Both names have to be found: if this import fails after ConverterError was already bound,
    // control still goes on to def_local_types.
    py::object res = from_import("ostrel_trazel.data.converters.base", "ConverterResult");
    m.attr("ConverterResult") = res;
    return;
  } catch (py::error_already_set& e) {
    // This handler must stay ahead of the next one: error_already_set is itself a std::exception,
    // so the broader handler would otherwise swallow interrupts and exit requests too.
    if (!is_ordinary(e)) throw;
  } catch (const std::exception&) {
  }
  def_local_types(m);
}

// The underscored entries expose single steps of the conversion to Python. Parameters declared as
// py::object accept any argument, None included, so the binding rejects no wrong type and the
// functions have to cope with what they get.
void def_functions(py::module_& m) {
  m.def("read_vectors", &read_vectors, py::arg("path"), py::arg("assume_crs") = py::none(),
        "(features, CRS text) of a GeoJSON (.geojson, .json) or Shapefile (.shp): features are "
        "(geometry or None, properties) pairs in file order.");
  m.def("_read_geojson", &read_geojson, py::arg("path"), py::arg("assume_crs"),
        "(features, CRS text) of a GeoJSON file.");
  m.def("_crs_from_geojson", &crs_from_geojson, py::arg("d"),
        "The CRS named by the legacy 'crs' member of a GeoJSON object, or None.");
  m.def("_find_prj", &find_prj, py::arg("path"), "The .prj (else .PRJ) file beside a Shapefile, or None.");
  m.def("_read_shapefile", &read_shapefile, py::arg("path"), py::arg("assume_crs"),
        "(features, CRS text) of a Shapefile, its CRS from the .prj file or assume_crs.");
  m.def("explode_feature", &explode_feature, py::arg("geom"), py::arg("polygons"), py::arg("skipped"),
        "The open (n, 2) lines of a geometry, Z dropped; what is dropped is counted in skipped.");
  m.def("_ring_lines", &ring_lines, py::arg("poly"), "The closed rings of a polygon, exterior first.");
  m.def("_resolve_label", &resolve_label, py::arg("props"), py::arg("opts"), py::arg("labelspace"),
        py::arg("skipped"), "(category id or None, label text or None) of a feature's properties.");
  m.def("_write_image", &write_image, py::arg("img"), py::arg("path"),
        "Writes an RGB uint8 picture, encoded by the path's suffix, through a temporary file.");
  m.def("_relpath", &relpath, py::arg("path"), py::arg("root"),
        "path relative to root with '/' separators (the absolute path when there is none).");
  m.def("_emit_whole", &emit_whole, py::arg("doc"), py::arg("parent_lines"), py::arg("src"), py::arg("georef"),
        py::arg("W"), py::arg("H"), py::arg("opts"), py::arg("out_dir"), py::arg("skipped"), py::arg("dtype"),
        "One image for the whole raster with the parent lines clipped to it.");
  m.def("_emit_tiled", &emit_tiled, py::arg("doc"), py::arg("parent_lines"), py::arg("src"), py::arg("georef"),
        py::arg("W"), py::arg("H"), py::arg("opts"), py::arg("out_dir"), py::arg("skipped"),
        "Chip images with the line fragments inside each; (chips emitted, emitted chips without lines).");
  // Only vectors, labelspace and out_dir are required. A call that leaves out bounds_crs passes
  // the text EPSG:4326, the WGS 84 geographic system.
  m.def("convert_geo", &convert_geo, py::arg("vectors"), py::arg("labelspace"), py::arg("out_dir"),
        py::arg("opts") = py::none(), py::arg("raster") = py::none(), py::arg("image") = py::none(),
        py::arg("bounds") = py::none(), py::arg("bounds_crs") = "EPSG:4326",
        "Converts the polylines of a vector file over a raster (or an image with bounds) into a TrazelJSON "
        "document, writing the pictures it references below out_dir; returns a ConverterResult.");
}

}  // namespace

TRAZEL_MODULE(geojson, m) {
  m.doc() = "GIS vector polylines (GeoJSON, Shapefile) over a georeferenced raster or a bounded picture, "
            "converted into TrazelJSON annotation documents, whole or as chips.";
  // g_namespace is a bare pointer, so the dict needs this extra reference to outlive the module
  // object. Both lines come first because G depends on them.
  Py_INCREF(m.attr("__dict__").ptr());
  g_namespace = m.attr("__dict__").ptr();
  import_dependencies(m);
  bind_converter_types(m);
  py::object fs = import_attr("builtins", "frozenset");
  m.attr("_IMAGE_SUFFIXES") = fs(py::make_tuple(".png", ".jpg", ".jpeg"));
  m.attr("_VECTOR_JSON_SUFFIXES") = fs(py::make_tuple(".geojson", ".json"));
  def_options(m);
  def_functions(m);
  // The same function object under a second name, so it has to follow def_functions, which creates
  // convert_geo. Rebinding convert_geo later from Python leaves this name on the original.
  m.attr("convert_shapefile") = m.attr("convert_geo");
  // Limits what a star import brings in; names left out, such as _emit_whole, are still reachable
  // as attributes of the module.
  py::list all;
  for (const char* n : {"ConverterResult", "GeoConvertOptions", "convert_geo", "convert_shapefile",
                        "explode_feature", "read_vectors"})
    all.append(n);
  m.attr("__all__") = all;
}
