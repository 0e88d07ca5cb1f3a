// ostrel_trazel.geometry: the polyline functions for Python callers.
//
// Every function reads its lines once into C++ buffers and returns new NumPy
// float64 arrays (never the caller's own), Python floats or tuples. Scalar
// arguments are converted first, so a wrong kind is a type error before any
// work; requests without an answer (n <= 0, a point on an empty line) are
// value errors.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "arrays.h"
#include "pymodule.h"
#include "geometry.h"
#include "pyargs.h"

namespace py = pybind11;
using namespace trazel;

namespace {

using geom::Line;
using geom::Pt;

// Work above this many point operations runs without the GIL.
constexpr int64_t kHeavyWork = 4096;

// Runs f with the GIL released when the work is large enough to pay for it.
template <class F>
auto maybe_nogil(int64_t work, F&& f) {
  // The release object lives until after f has returned, so the GIL is back before the caller
  // touches Python again. Inside f no Python object may be created, read or dropped. A work of
  // exactly 4096 already releases, 4095 does not.
  std::optional<py::gil_scoped_release> release;
  if (work >= kHeavyWork) release.emplace();
  return f();
}

// A fresh one-dimensional array of shape (2,), unlike the (N, 2) arrays that from_line gives for
// whole lines.
py::array_t<double> point_array(const Pt& p) {
  py::array_t<double> out(2);
  out.mutable_at(0) = p.x;
  out.mutable_at(1) = p.y;
  return out;
}

// Each line becomes its own array; no lines give an empty list, not None.
py::list line_list(const std::vector<Line>& lines) {
  py::list out;
  for (const Line& l : lines) out.append(from_line(l));
  return out;
}

// Shared check of the two sampled distances: fn only names the caller in the error message. The
// result is at least 1, which their work estimates rely on.
int64_t sample_count(py::handle n, const char* fn) {
  int64_t k = arg_int(n, "n_samples");
  if (k <= 0) raise_value(std::string(fn) + ": n_samples must be >= 1, got " + std::to_string(k));
  return k;
}

// The order of the checks decides which error a caller sees: an n of the wrong kind is reported
// before p is read, but an n of 0 only once p has been converted.
py::object resample_dense(py::object p, py::object n) {
  const int64_t k = arg_int(n, "n");
  Line line = to_line(p);
  if (k <= 0) raise_value("resample_dense: n must be >= 1, got " + std::to_string(k));
  if (line.empty()) raise_value("resample_dense: the line has no vertex");
  // NumPy memory has to be allocated while the GIL is held, so the result is created before the
  // computation and filled in place.
  py::array_t<double> out({static_cast<py::ssize_t>(k), py::ssize_t(2)});
  // Treats each row as one Pt, which holds only while Pt is exactly two adjacent doubles, x before
  // y. Adding a member to Pt would break this write.
  Pt* dst = reinterpret_cast<Pt*>(out.mutable_data());
  // The cost is one pass over samples and vertices: n = 4000 on a line of 96 vertices gives 4096
  // and runs without the GIL.
  maybe_nogil(k + static_cast<int64_t>(line.size()),
              [&] { geom::resample_dense_into(line.data(), line.size(), k, dst); });
  return std::move(out);
}

double chamfer_distance(py::object a, py::object b, py::object n_samples) {
  const int64_t k = sample_count(n_samples, "chamfer_distance");
  Line la = to_line(a), lb = to_line(b);
  // Comparing all sample pairs costs k * k, so 64 samples (4096) release the GIL and 63 (3969) do
  // not. Above 4096 samples k alone passes the threshold, and leaving it unsquared keeps a huge k
  // from overflowing int64.
  return maybe_nogil(k > kHeavyWork ? k : k * k, [&] { return geom::chamfer_distance(la, lb, k); });
}

double frechet_dir_invariant(py::object a, py::object b, py::object n_samples) {
  const int64_t k = sample_count(n_samples, "frechet_dir_invariant");
  Line la = to_line(a), lb = to_line(b);
  // Same estimate as in chamfer_distance, with the square taken only while k is at most 4096.
  return maybe_nogil(k > kHeavyWork ? k : k * k, [&] { return geom::frechet_dir_invariant(la, lb, k); });
}

double coverage(py::object a, py::object b, py::object tol) {
  const double t = arg_float(tol, "tol");
  Line la = to_line(a), lb = to_line(b);
  // Only the size of b enters the estimate: two vertices give 3072 and keep the GIL, three give
  // 4096 and release it.
  const int64_t work = 1024 * static_cast<int64_t>(lb.size() + 1);
  return maybe_nogil(work, [&] { return geom::coverage(la, lb, t); });
}

py::array_t<double> transform_points(py::object p, py::object M) {
  F64Array m = as_f64(M);
  // The dimension test comes first because shape(0) and shape(1) may be read only on a
  // two-dimensional array.
  if (m.ndim() != 2 || (m.shape(0) != 2 && m.shape(0) != 3) || m.shape(1) != 3)
    raise_value("transform_points: M must be 2x3 or 3x3, got " + shape_str(shape_of(m)));
  // The row count tells the geometry function whether 6 or 9 values stand behind the bare pointer;
  // m stays alive in this scope for the whole call.
  return from_line(geom::transform_points(to_line(p), m.data(), static_cast<int>(m.shape(0))));
}

py::tuple bbox(py::object p) {
  Line line = to_line(p);
  if (line.empty()) raise_value("bbox: the line has no vertex");
  auto b = geom::bbox(line);
  return py::make_tuple(b[0], b[1], b[2], b[3]);
}

py::array_t<double> point_at_arclength(py::object p, py::object s) {
  const double at = arg_float(s, "s");
  Line line = to_line(p);
  if (line.empty()) raise_value("point_at_arclength: the line has no vertex");
  return point_array(geom::point_at_arclength(line, at));
}

py::list clip_to_box(py::object p, py::object x0, py::object y0, py::object x1, py::object y1) {
  // All four bounds are converted before p is read, so a bad bound is reported ahead of a bad
  // line.
  const double bx0 = arg_float(x0, "x0"), by0 = arg_float(y0, "y0");
  const double bx1 = arg_float(x1, "x1"), by1 = arg_float(y1, "y1");
  return line_list(geom::clip_to_box(to_line(p), bx0, by0, bx1, by1));
}

// The vertices of one Shapely line part, Z dropped.
py::array_t<double> part_vertices(py::handle part) {
  // The coordinate sequence is made an array first, so to_line gets plain numbers rather than a
  // Shapely object.
  py::object asarray = py::module_::import("numpy").attr("asarray");
  return from_line(to_line(asarray(part.attr("coords"))));
}

py::list explode_lines(py::object g) {
  // An object without a geom_type, or with one that is not a string, leaves the name empty and
  // ends in the type error below, which then shows its Python type.
  py::object kind = attr_or(g, "geom_type", py::none());
  std::string name = PyUnicode_Check(kind.ptr()) ? kind.cast<std::string>() : std::string();
  py::list out;
  if (name == "LineString" || name == "LinearRing") {
    out.append(part_vertices(g));
  } else if (name == "MultiLineString") {
    for (py::handle part : g.attr("geoms")) out.append(part_vertices(part));
  } else if (name.empty() || !truth(attr_or(g, "is_empty", py::bool_(false)))) {
    // Shapely 1.8 gives empty lines the type GeometryCollection: they have no parts.
    raise_type("explode_lines needs a LineString, LinearRing or MultiLineString, got " +
               (name.empty() ? type_name(g) : name));
  }
  // An empty geometry of another type also gets here and gives an empty list: an empty Polygon
  // returns [], a non-empty one raises.
  return out;
}

void def_shape_functions(py::module_& m) {
  m.def("as_points", [](py::object x) { return from_line(to_line(x)); }, py::arg("x"),
        "Any vertex sequence as a new (N, 2) float64 array; N may be 0 or 1.");
  m.def("dedupe", [](py::object p) { return from_line(geom::dedupe(to_line(p))); }, py::arg("p"),
        "The line without repeated consecutive vertices; order and both ends kept.");
  m.def("bbox", &bbox, py::arg("p"),
        "(x0, y0, x1, y1): smallest and largest x and y of the vertices, NaN ignored.");
  m.def("simplify",
        [](py::object p, py::object eps) {
          const double e = arg_float(eps, "eps");
          return from_line(geom::simplify(to_line(p), e));
        },
        py::arg("p"), py::arg("eps"),
        "Douglas-Peucker simplification with tolerance eps; both ends and order kept.");
  m.def("straighten", [](py::object p) { return from_line(geom::straighten(to_line(p))); }, py::arg("p"),
        "Two points spanning the vertices along their total least-squares line, "
        "the first at the end of p's first vertex.");
  m.def("canonicalize", [](py::object p) { return from_line(geom::canonicalize(to_line(p))); },
        py::arg("p"), "p forwards or reversed, whichever puts the end with smaller (x, y) first.");
  m.def("transform_points", &transform_points, py::arg("p"), py::arg("M"),
        "p mapped by the affine M (2x3 or 3x3).");
  // The names must stay in the order of clip_to_box's parameters, both lower bounds before the
  // upper ones, since pybind11 pairs them by position.
  m.def("clip_to_box", &clip_to_box, py::arg("p"), py::arg("x0"), py::arg("y0"), py::arg("x1"),
        py::arg("y1"), "The parts of p inside [x0, x1] x [y0, y1], in vertex order.");
  m.def("explode_lines", &explode_lines, py::arg("geometry"),
        "The (N, 2) vertex arrays of a Shapely LineString, LinearRing or MultiLineString.");
}

void def_length_functions(py::module_& m) {
  m.def("arc_length", [](py::object p) { return geom::arc_length(to_line(p)); }, py::arg("p"),
        "Length along the vertices (0.0 for fewer than two).");
  // The lengths are one value per vertex, hence from_vector instead of from_line.
  m.def("cumulative_length", [](py::object p) { return from_vector(geom::cumulative_length(to_line(p))); },
        py::arg("p"), "Running length at each vertex, the first 0.");
  m.def("point_at_arclength", &point_at_arclength, py::arg("p"), py::arg("s"),
        "The point at arc length s (clamped into [0, arc_length(p)]) as a 2-vector.");
  m.def("resample_dense", &resample_dense, py::arg("p"), py::arg("n"),
        "n points equally spaced by arc length, the first and last vertex included.");
  m.def("coverage", &coverage, py::arg("a"), py::arg("b"), py::arg("tol"),
        "Fraction of the length of a that lies within tol of b.");
}

void def_distance_functions(py::module_& m) {
  // Converted once at import and shared as the default of both sampled distances, so they stay
  // comparable when n_samples is left out.
  const auto k = py::int_(geom::kDefaultSamples);
  m.def("chamfer_distance", &chamfer_distance, py::arg("a"), py::arg("b"), py::arg("n_samples") = k,
        "Symmetric mean Chamfer distance after resampling both lines to n_samples points.");
  m.def("endpoint_error",
        [](py::object a, py::object b) { return geom::endpoint_error(to_line(a), to_line(b)); },
        py::arg("a"), py::arg("b"), "Mean distance of corresponding endpoints, the better orientation.");
  m.def("frechet_dir_invariant", &frechet_dir_invariant, py::arg("a"), py::arg("b"),
        py::arg("n_samples") = k,
        "Discrete Frechet distance after resampling to n_samples points, either direction of b.");
}

}  // namespace

// The three groups register distinct names, so their order does not matter.
TRAZEL_MODULE(geometry, m) {
  m.doc() = "Polyline functions: normalising, lengths, resampling, distances, clipping.";
  def_shape_functions(m);
  def_length_functions(m);
  def_distance_functions(m);
}
