// ostrel_trazel.evaluation.rastergrade: buffered pixel precision, recall and
// F1 of predicted polylines against ground truth.
//
// Files: drawing and dilation (raster), set pixels of a canvas and dilation
// read only where it is counted (pixels), the counts of one bucket (counts),
// the PixelPRF accumulator (accumulator) and its metric dictionary with the
// one-image function (summary).
#include "rastergrade.h"
#include "pymodule.h"

namespace py = pybind11;
using namespace trazel;
using namespace trazel::rastergrade;

namespace {

ModuleRefs* g_refs = nullptr;

const char* const kRecordNames[] = {"GTLine", "PredLine", "as_gt", "as_pred"};

void import_dependencies(py::module_& m) {
  m.attr("Sequence") = import_attr("collections.abc", "Sequence");
  m.attr("cv2") = py::module_::import("cv2");
  m.attr("np") = py::module_::import("numpy");
  for (const char* name : kRecordNames) m.attr(name) = from_import("ostrel_trazel.evaluation.linescore", name);
  load_refs(m);
}

}  // namespace

namespace trazel::rastergrade {

void load_refs(py::module_& m) {
  // Kept for the interpreter's lifetime: the module never unloads.
  g_refs = new ModuleRefs{m.attr("cv2"), m.attr("as_pred"), m.attr("as_gt")};
}

const ModuleRefs& refs() { return *g_refs; }

}  // namespace trazel::rastergrade

TRAZEL_MODULE(rastergrade, m) {
  m.doc() = "Buffered pixel precision, recall and F1 of predicted polylines against ground truth.";
  import_dependencies(m);
  m.attr("ALL") = py::int_(kAll);
  def_raster(m);
  def_ratio_f1(m);
  def_pixel_prf(m);
  def_pixel_prf_function(m);
}
