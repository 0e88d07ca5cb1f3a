// The option record GeoConvertOptions with its checks, and the local result
// and error types used when the package's base module cannot supply them.
#include "geojson.h"
#include "pyclass.h"

namespace trazel::geoconv {
namespace {

py::object typ(const char* name) { return import_attr("builtins", name); }
py::object optional_of(py::object t) { return import_attr("typing", "Optional")[t]; }

// Compares with Python ==, so None or a number simply fails to match, and post_init can then show
// its repr in the error.
bool equals_one_of(py::handle v, const char* a, const char* b) {
  py::object o = py::reinterpret_borrow<py::object>(v);
  return o.equal(py::str(a)) || o.equal(py::str(b));
}

// bands as a tuple of ints: ints kept, anything else through int().
py::tuple int_tuple(py::handle bands) {
  py::list out;
  for (py::handle b : py::reinterpret_borrow<py::iterable>(py::iter(bands))) out.append(cfg_pyint(b));
  return py::tuple(out);
}

// Lowercases first and then strips leading dots, so ".PNG" becomes "png" and "JPEG" becomes
// "jpeg".
py::str normalised_format(py::handle v) {
  py::str text = cfg_str(v);
  return py::str(text.attr("lower")().attr("lstrip")("."));
}

// Runs at the end of the dataclass's generated __init__. polygons and stretch are only checked,
// while bands and chip_format are replaced by plain attribute assignment, which a frozen dataclass
// would refuse.
void post_init(py::object self) {
  py::object polygons = self.attr("polygons");
  if (!equals_one_of(polygons, "skip", "boundary"))
    raise_converter("polygons must be 'skip' or 'boundary', got " + repr_of(polygons));
  py::object stretch = self.attr("stretch");
  if (!equals_one_of(stretch, "percentile", "none"))
    raise_converter("stretch must be 'percentile' or 'none', got " + repr_of(stretch));
  // From here on the field is a tuple that can be read repeatedly, even if the caller passed a
  // generator, which int_tuple uses up in its single pass.
  self.attr("bands") = int_tuple(self.attr("bands"));
  py::str fmt = normalised_format(self.attr("chip_format"));
  self.attr("chip_format") = fmt;
  std::string f = fmt.cast<std::string>();
  // "jpeg" passes and is not folded into "jpg"; emit_tiled maps both to "jpg" when it names chip
  // files. The error shows the normalised text, not what the caller wrote.
  if (f != "png" && f != "jpg" && f != "jpeg") raise_converter("chip_format must be png|jpg, got " + repr_of(fmt));
}

// Every field in field order, values deep-copied, bands as a list.
py::dict to_dict(py::object self) {
  // Without the deep copy, a change to class_map in the returned dict would also change the
  // options object.
  py::object deepcopy = import_attr("copy", "deepcopy");
  py::dict out;
  for (py::handle f : import_attr("dataclasses", "fields")(self)) {
    py::object name = f.attr("name");
    out[name] = deepcopy(self.attr(name));
  }
  // Assigning to an existing key keeps its position, so bands stays in field order.
  out["bands"] = cfg_list(out["bands"]);
  return out;
}

}  // namespace

// Methods are added before build_dataclass runs, because a dataclass settles whether to call
// __post_init__ when its __init__ is generated.
void def_options(py::module_& m) {
  ClassBuilder ns(m, "GeoConvertOptions",
                  py::tuple(), "Options of one vector-to-annotation conversion (all pixel values in raster pixels).");
  ns.method("__post_init__", &post_init, py::arg("self"));
  ns.method("to_dict", &to_dict, py::arg("self"), "The fields as a new dict, nested values copied, bands a list.");
  py::object s = typ("str"), b = typ("bool"), i = typ("int"), f = typ("float");
  py::list fields;
  fields.append(dc_field("class_field", s, py::str("class")));
  fields.append(dc_field("class_const", optional_of(s), py::none()));
  fields.append(dc_field("class_map", optional_of(typ("dict")), py::none()));
  fields.append(dc_field("polygons", s, py::str("skip")));
  fields.append(dc_field("assume_vector_crs", optional_of(s), py::none()));
  fields.append(dc_field("tile", b, py::bool_(false)));
  fields.append(dc_field("chip", i, py::int_(768)));
  fields.append(dc_field("overlap", i, py::int_(128)));
  fields.append(dc_field("min_length_px", f, py::float_(10.0)));
  fields.append(dc_field("neg_keep", f, py::float_(0.1)));
  fields.append(dc_field("seed", i, py::int_(0)));
  fields.append(dc_field("bands", typ("tuple"), py::make_tuple(1, 2, 3)));
  fields.append(dc_field("stretch", s, py::str("percentile")));
  fields.append(dc_field("chip_dir", s, py::str("chips")));
  fields.append(dc_field("chip_format", s, py::str("png")));
  fields.append(dc_field("keep_raster", b, py::bool_(false)));
  fields.append(dc_field("group_block", i, py::int_(4096)));
  build_dataclass(ns, m, "GeoConvertOptions", fields);
}

void def_local_types(py::module_& m) {
  py::dict err_ns;
  // type() called from native code would otherwise take __module__ from whichever Python frame
  // happens to be running.
  err_ns["__module__"] = py::str(module_name(m));
  err_ns["__qualname__"] = py::str("ConverterError");
  err_ns["__doc__"] = py::str("A conversion that cannot go on: bad options, unusable input files, unwritable pictures.");
  m.attr("ConverterError") =
      typ("type")(py::str("ConverterError"), py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_ValueError)),
                  err_ns);

  ClassBuilder ns(m, "ConverterResult", py::tuple(), "What one conversion produced.");
  py::list fields;
  fields.append(dc_field("doc", import_attr("typing", "Any")));
  fields.append(dc_field("n_images", typ("int")));
  fields.append(dc_field("n_annotations", typ("int")));
  fields.append(dc_field("per_class", typ("dict")));
  // The factories give each result its own Counter and list. These two fields come last because a
  // dataclass rejects a field without a default after one that has a default.
  fields.append(dc_field_factory("skipped", import_attr("collections", "Counter"), import_attr("collections", "Counter")));
  fields.append(dc_field_factory("warnings", typ("list"), typ("list")));
  build_dataclass(ns, m, "ConverterResult", fields);
}

}  // namespace trazel::geoconv
