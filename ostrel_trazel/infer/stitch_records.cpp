// The records callers build (Fragment, StitchParams) and the cut-end rule.
#include <cmath>

#include "pyclass.h"
#include "stitch.h"

namespace trazel::stitch {
namespace {

py::object builtin(const char* name) { return import_attr("builtins", name); }

}  // namespace

// as_points and dedupe are fetched from m here and captured by the lambda, so both must be bound
// in m before this runs.
void def_fragment(py::module_& m) {
  py::object as_points = m.attr("as_points");
  py::object dedupe = m.attr("dedupe");
  ClassBuilder ns(m, "Fragment");
  ns.method(
      "__post_init__",
      [as_points, dedupe](py::object self) {
        // Runs after the dataclass's generated __init__ and replaces what the caller passed, so
        // later readers find converted, deduplicated points.
        self.attr("points") = dedupe(as_points(self.attr("points")));
        py::object given = self.attr("cut_ends");
        bool first = truth(given[py::int_(0)]);
        bool last = truth(given[py::int_(1)]);
        // Any indexable pair is stored as a tuple of real bools: [1, 0] becomes (True, False),
        // start of the line first.
        self.attr("cut_ends") = py::make_tuple(py::bool_(first), py::bool_(last));
      },
      py::arg("self"));
  // The order here is the positional order of the constructor, and a dataclass needs the fields
  // without defaults to come first.
  py::list fields;
  fields.append(dc_field("points", import_attr("numpy", "ndarray")));
  fields.append(dc_field("category_id", builtin("int")));
  fields.append(dc_field("score", builtin("float")));
  fields.append(dc_field("chip_idx", builtin("int"), py::int_(-1)));
  fields.append(dc_field("cut_ends", builtin("tuple"), py::make_tuple(py::bool_(false), py::bool_(false))));
  // A factory gives each Fragment its own dict; dataclasses reject a plain dict as a default.
  fields.append(dc_field_factory("meta", builtin("dict"), builtin("dict")));
  build_dataclass(ns, m, "Fragment", fields);
}

void def_stitch_params(py::module_& m) {
  ClassBuilder ns(m, "StitchParams");
  ns.classmethod(
      "from_cfg",
      [](py::object cls, py::object d) {
        // The exact check also refuses subclasses of dict. None stands for an empty dict and so
        // yields the defaults.
        if (!d.is_none() && !PyDict_CheckExact(d.ptr())) raise_kind("d", "a dict or None", d);
        py::dict given = d.is_none() ? py::dict() : py::dict(py::reinterpret_borrow<py::dict>(d));
        py::dict kwargs;
        // Only keys that name a field are passed on; others are dropped silently, and absent ones
        // keep their defaults. Reading the fields from cls lets a subclass receive its own as
        // well.
        for (py::handle f : import_attr("dataclasses", "fields")(cls)) {
          py::object name = f.attr("name");
          if (given.contains(name)) kwargs[name] = given[name];
        }
        return cls(**kwargs);
      },
      py::arg("cls"), py::arg("d"));
  py::object b = builtin("bool"), f = builtin("float");
  // read_join_limits fetches dedup_chamfer, join_dist, join_angle_deg and tangent_len by these
  // names, so a rename must be made there too.
  py::list fields;
  fields.append(dc_field("enabled", b, py::bool_(true)));
  fields.append(dc_field("edge_eps", f, py::float_(4.0)));
  fields.append(dc_field("dedup_chamfer", f, py::float_(kDefaultDedupChamfer)));
  fields.append(dc_field("dedup_cover", f, py::float_(0.8)));
  fields.append(dc_field("join_dist", f, py::float_(24.0)));
  fields.append(dc_field("join_angle_deg", f, py::float_(45.0)));
  fields.append(dc_field("dp_eps", f, py::float_(2.0)));
  fields.append(dc_field("tangent_len", f, py::float_(16.0)));
  build_dataclass(ns, m, "StitchParams", fields);
}

namespace {

struct ChipFrame {
  double x0, y0, w, h, image_w, image_h, eps;
  double bx0, bx1, by0, by1;  // the chip window clipped to the image
};

// A point near a chip border is cut only if that border is not also the image's edge. With eps 4
// and an image edge at 1024, a point at 510 by a border at 512 is cut; one at 1020 by a border at
// 1022 is not.
bool on_cut_border(double coord, double border, double image_edge, double eps) {
  return std::abs(coord - border) <= eps && std::abs(border - image_edge) > eps;
}

// Shifts the point from chip to image coordinates, then tries the four sides; left and top are
// held against 0, right and bottom against the image size. One match is enough.
bool is_cut(const Pt& local, const ChipFrame& c) {
  double gx = local.x + c.x0, gy = local.y + c.y0;
  return on_cut_border(gx, c.bx0, 0.0, c.eps) || on_cut_border(gx, c.bx1, c.image_w, c.eps) ||
         on_cut_border(gy, c.by0, 0.0, c.eps) || on_cut_border(gy, c.by1, c.image_h, c.eps);
}

}  // namespace

py::tuple cut_flags(py::object points_local, py::object chip_x0, py::object chip_y0, py::object chip_w,
                    py::object chip_h, py::object image_w, py::object image_h, py::object eps) {
  ChipFrame c{};
  c.x0 = arg_float(chip_x0, "chip_x0");
  c.y0 = arg_float(chip_y0, "chip_y0");
  c.w = arg_float(chip_w, "chip_w");
  c.h = arg_float(chip_h, "chip_h");
  c.image_w = arg_float(image_w, "image_w");
  c.image_h = arg_float(image_h, "image_h");
  c.eps = arg_float(eps, "eps");
  Line pts = to_line(import_attr("ostrel_trazel.geometry", "as_points")(points_local));
  // An empty line has no ends to test, and front() and back() below need at least one point.
  if (pts.empty()) return py::make_tuple(py::bool_(false), py::bool_(false));
  // Clipping moves a border that overhangs the image onto its edge, where it no longer counts as a
  // cut: x0 900 with w 200 in an image 1000 wide gives bx1 = 1000. The shift in is_cut still uses
  // the unclipped x0 and y0.
  c.bx0 = host_max(c.x0, 0.0);
  c.bx1 = host_min(c.x0 + c.w, c.image_w);
  c.by0 = host_max(c.y0, 0.0);
  c.by1 = host_min(c.y0 + c.h, c.image_h);
  // Start flag first, end flag second, the order Fragment keeps in cut_ends.
  return py::make_tuple(py::bool_(is_cut(pts.front(), c)), py::bool_(is_cut(pts.back(), c)));
}

}  // namespace trazel::stitch
