// The result record: simplified, optionally straightened, canonical order,
// with each cut flag kept on its endpoint.
#include <utility>

#include "stitch.h"

namespace trazel::stitch {
namespace {

// The threshold is compared as a Python object first; zero or a negative value skips
// simplification and only removes duplicate points.
Line simplified(const Line& pts, py::handle params) {
  py::object dp_eps = params.attr("dp_eps");
  if (!host_compare(dp_eps, py::int_(0), Py_GT)) return geom::dedupe(pts);
  double eps = PyFloat_AsDouble(dp_eps.ptr());
  // -1.0 is also the error return of PyFloat_AsDouble, so a pending exception is what marks a
  // failure.
  if (eps == -1.0 && PyErr_Occurred()) raise_pending();
  return geom::simplify(pts, eps);
}

bool is_two_point_class(py::handle labelspace, const py::int_& cid) {
  return host_compare(labelspace.attr("spec")(cid).attr("n_points"), py::int_(2), Py_EQ);
}

std::array<bool, 2> flag_pair(py::handle v) {
  if (!PySequence_Check(v.ptr()) || PyDict_Check(v.ptr())) raise_kind("cut_ends", "a sequence of two flags", v);
  Py_ssize_t n = PySequence_Size(v.ptr());
  if (n < 0) raise_pending();
  // The exact length is required, so an extra item is refused instead of being dropped silently.
  if (n != 2) raise_type("cut_ends must be a sequence of two flags, got " + std::to_string(n) + " items");
  py::sequence s = py::reinterpret_borrow<py::sequence>(v);
  return {truth(s[0]), truth(s[1])};
}

}  // namespace

// Simplification and straightening come first, because the orientation must be decided on the line
// that is returned.
py::dict make_result(Line pts, py::handle cid, double score, std::array<bool, 2> flags, py::handle params,
                     py::handle labelspace, bool straighten_2pt) {
  py::int_ id = arg_pyint(cid, "cid");
  Line line = simplified(pts, params);
  // None is tested first since it has no spec to ask, and the class is looked up only when
  // straightening is switched on.
  if (!labelspace.is_none() && straighten_2pt && is_two_point_class(labelspace, id) && line.size() > 2)
    line = geom::straighten(line);
  // Must run before canonicalize replaces the line, while the reversal can still be detected. If
  // the line turns round, flags (true, false) become (false, true), so flags[0] still describes
  // the first point returned.
  if (geom::canonical_reversed(line)) std::swap(flags[0], flags[1]);
  line = geom::canonicalize(line);
  py::dict out;
  out["category_id"] = id;
  out["score"] = py::float_(score);
  out["points"] = from_line(line);
  out["cut_ends"] = py::make_tuple(py::bool_(flags[0]), py::bool_(flags[1]));
  return out;
}

py::dict result_of_objects(Line pts, py::handle cid, py::handle score, py::handle cut_ends, py::handle params,
                           py::handle labelspace, bool straighten_2pt) {
  // Called for its check alone, so a bad cid is reported before a bad score or flag; make_result
  // converts it again for use.
  arg_pyint(cid, "cid");
  double s = arg_float(score, "score");
  std::array<bool, 2> flags = flag_pair(cut_ends);
  return make_result(std::move(pts), cid, s, flags, params, labelspace, straighten_2pt);
}

py::dict py_result(py::object points, py::object cid, py::object score, py::object cut_ends, py::object params,
                   py::object labelspace, py::object straighten_2pt) {
  // The numbers, the flags and the switch are converted on entry, before the line is read.
  arg_pyint(cid, "cid");
  double s = arg_float(score, "score");
  std::array<bool, 2> flags = flag_pair(cut_ends);
  bool straighten = truth(straighten_2pt);
  // The line is converted only after every scalar argument has been accepted.
  return make_result(to_line(points), cid, s, flags, params, labelspace, straighten);
}

}  // namespace trazel::stitch
