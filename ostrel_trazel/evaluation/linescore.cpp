// ostrel_trazel.evaluation.linescore: Chamfer average precision of predicted
// polylines against ground truth.
//
// Files: line records and their builders (records), metric arithmetic
// (metrics), resampling stacks, distance matrices and AP curves (curves, with
// the pair kernel in chamfer), and LinescoreEvaluator: settings and state
// (evaluator), per-image matching (matching) and the metric dictionary
// (summary).
#include "linescore.h"
#include "pymodule.h"

namespace py = pybind11;
using namespace trazel;
using namespace trazel::linescore;

namespace {

GeometryFns* g_geometry = nullptr;

const char* const kGeometryNames[] = {"as_points", "endpoint_error", "frechet_dir_invariant", "resample_dense"};

void import_dependencies(py::module_& m) {
  py::module_ abc = py::module_::import("collections.abc");
  m.attr("Iterable") = abc.attr("Iterable");
  m.attr("Sequence") = abc.attr("Sequence");
  m.attr("LabelSpace") = from_import("ostrel_trazel.labelspace", "LabelSpace");
  m.attr("dataclass") = from_import("dataclasses", "dataclass");
  m.attr("np") = py::module_::import("numpy");
  for (const char* name : kGeometryNames) m.attr(name) = from_import("ostrel_trazel.geometry", name);
  load_geometry_fns(m);
}

py::array_t<double> recall_grid_array() {
  const auto& g = recall_grid();
  return from_vector(std::vector<double>(g.begin(), g.end()));
}

}  // namespace

namespace trazel::linescore {

void load_geometry_fns(py::module_& m) {
  // Kept for the interpreter's lifetime: the module never unloads.
  g_geometry = new GeometryFns{m.attr("as_points"), m.attr("endpoint_error"), m.attr("frechet_dir_invariant"),
                               m.attr("resample_dense")};
}

const GeometryFns& geometry_fns() { return *g_geometry; }

}  // namespace trazel::linescore

TRAZEL_MODULE(linescore, m) {
  m.doc() = "Chamfer average precision of predicted polylines against ground truth.";
  import_dependencies(m);
  m.attr("RECALL_GRID") = recall_grid_array();
  def_records(m);
  def_metrics(m);
  def_curves(m);
  def_private_metrics(m);
  def_evaluator(m);
}
