// ostrel_trazel.infer.postprocess: model outputs to per-image, score-sorted
// detection records ({category_id, score, points}), with Chamfer suppression,
// and the dataset-batch flavour that converts ground truth beside them.
//
// The module takes tensors of any device and dtype, or anything NumPy
// converts, through their own methods; it never imports the tensor library.
// All decoding runs on the host in float64 through the polyline core.
#include <pybind11/pybind11.h>

#include "postprocess.h"
#include "pymodule.h"
#include "pyclass.h"

namespace py = pybind11;
using namespace trazel::post;
using trazel::from_import;

namespace {

// Loading fails, with the import's own error, when a name is missing.
void import_dependencies() {
  py::module_::import("numpy");
  for (const char* name : {"as_points", "canonicalize", "chamfer_distance", "straighten", "transform_points"})
    from_import("ostrel_trazel.geometry", name);
  from_import("ostrel_trazel.labelspace", "LabelSpace");
}

void def_conversions(py::module_& m) {
  m.def("_to_numpy", &to_numpy, py::arg("x"),
        "A tensor (detached, on the host) or any array-like as a float32 NumPy array; "
        "a float32 array comes back as it is.");
  m.def("_sigmoid", &sigmoid, py::arg("x"),
        "The logistic function of an array in float64, without overflow at any magnitude.");
}

void def_decoding(py::module_& m) {
  m.def("chamfer_nms", &chamfer_nms, py::arg("dets"), py::arg("thresh"), py::arg("n_samples") = kNmsSamples,
        "Greedy suppression of detections (sorted by descending score): an item whose Chamfer "
        "distance to a kept item of its class is below thresh is dropped. Returns the kept items.");
  m.def("_decode_image", &decode_image_py, py::arg("prob"), py::arg("points"), py::arg("n_points_table"),
        py::arg("frame_wh"), py::arg("affine"), py::arg("score_thresh"), py::arg("max_det"),
        py::arg("nms_chamfer_px"), py::arg("straighten_2pt"), py::arg("resample_all_to_pmax"),
        "One image's probabilities (N, K) and vertex slots (N, P, 2) as detection records.");
  m.def("postprocess", &postprocess, py::arg("outputs"), py::arg("labelspace"), py::arg("frame_wh"),
        py::arg("to_image_px") = py::none(), py::arg("score_thresh") = 0.3, py::arg("max_det") = 40,
        py::arg("nms_chamfer_px") = 20.0, py::arg("straighten_2pt") = true,
        py::arg("resample_all_to_pmax") = false,
        "Model outputs (pred_logits, pred_points) to one score-sorted list of detections per image.");
  m.def("gt_from_meta", &gt_from_meta, py::arg("meta"),
        "An item's ground truth as records {category_id, points, iscrowd}; None without any.");
  m.def("postprocess_batch", &postprocess_batch, py::arg("outputs"), py::arg("metas"), py::arg("labelspace"),
        py::arg("eval_cfg") = py::none(), py::arg("resample_all_to_pmax") = false,
        "A dataset batch decoded with each item's frame and affine: (preds, gts), gts None "
        "when no item carries ground truth.");
}

}  // namespace

TRAZEL_MODULE(postprocess, m) {
  m.doc() = "Model outputs to per-image detection records, with Chamfer suppression.";
  import_dependencies();
  m.attr("NMS_SAMPLES") = py::int_(kNmsSamples);
  def_conversions(m);
  def_decoding(m);
  py::list names;
  for (const char* name : {"NMS_SAMPLES", "chamfer_nms", "gt_from_meta", "postprocess", "postprocess_batch"})
    names.append(name);
  m.attr("__all__") = names;
}
