// Hungarian matcher of the training objective: PolylineHungarianMatcher,
// masked_l1_matrix and reverse_padded_points. The costs live in
// matcher_costs.cpp, the per-image assignment in matcher_assign.cpp.
#include "matcher_parts.h"
#include "pymodule.h"

#include "pyargs.h"
#include "pyclass.h"

namespace py = pybind11;
using namespace trazel;

namespace trazel {
namespace matcher {

// Kept for the life of the process: objects released at interpreter exit
// after the interpreter itself would crash it.
Imports& imports() {
  // Initialised once, on the first call. The module body assigns the members through the returned
  // reference, so until then they are only default-constructed.
  static Imports* held = new Imports();
  return *held;
}

}  // namespace matcher
}  // namespace trazel

namespace {

void matcher_init(py::object self, py::object cost_class, py::object cost_point, py::object focal_alpha,
                  py::object focal_gamma) {
  // All four arguments are converted before self is touched, so a bad value raises without leaving
  // a half-initialised module.
  const double w_class = arg_float(cost_class, "cost_class");
  const double w_point = arg_float(cost_point, "cost_point");
  const double alpha = arg_float(focal_alpha, "focal_alpha");
  const double gamma = arg_float(focal_gamma, "focal_gamma");
  nn_module_init(self);
  self.attr("cost_class") = py::float_(w_class);
  self.attr("cost_point") = py::float_(w_point);
  self.attr("focal_alpha") = py::float_(alpha);
  self.attr("focal_gamma") = py::float_(gamma);
}

void def_matcher_class(py::module_& m) {
  ClassBuilder cls = nn_module_class(
      m, "PolylineHungarianMatcher",
      "Per-image Hungarian assignment with focal class cost + orientation-invariant point cost.");
  cls.method("__init__", &matcher_init, py::arg("self"), py::arg("cost_class") = 2.0, py::arg("cost_point") = 5.0,
             py::arg("focal_alpha") = 0.25, py::arg("focal_gamma") = 2.0);
  // match_images calls cost_matrix through self, so a subclass that overrides it changes the
  // assignment. An override must keep the order (cost, l1_fwd, l1_rev) and the (N, M) shape, which
  // are what the caller unpacks and checks.
  cls.method("cost_matrix", &matcher::cost_matrix, py::arg("self"), py::arg("pred_logits"), py::arg("pred_points"),
             py::arg("labels"), py::arg("points"), py::arg("valid"),
             "(cost, l1_fwd, l1_rev): the (N, M) matching cost of one image and the masked L1 distances "
             "against the stored and the reversed vertex order; computed without gradient.");
  // gt_idx refers to the stored instance slots, not to the compacted list of real ones: for an
  // inst_mask row of 1, 0, 1 the second cost column is reported as 2. reversed is set only when
  // l1_rev is strictly smaller, so a tie keeps the stored order.
  cls.method("forward", &matcher::match_images, py::arg("self"), py::arg("pred_logits"), py::arg("pred_points"),
             py::arg("targets"),
             "One (query_idx, gt_idx, reversed) triple per image, without gradient.");
  cls.build();
}

// With five slots and three valid vertices, a b c followed by padding becomes c b a a a.
at::Tensor reverse_padded_points(py::object points, py::object valid) {
  at::Tensor p = tensor_arg(points, "points");
  matcher::check_points_shape(p);  // before valid is looked at
  at::Tensor v = tensor_arg(valid, "valid");
  // Released only after the conversions above, which work on Python objects and need the GIL.
  py::gil_scoped_release nogil;
  return matcher::reverse_padded_points(p, v);
}

at::Tensor masked_l1_matrix(py::object pred, py::object gt, py::object valid) {
  at::Tensor p = tensor_arg(pred, "pred");
  at::Tensor g = tensor_arg(gt, "gt");
  at::Tensor v = tensor_arg(valid, "valid");
  py::gil_scoped_release nogil;
  return matcher::masked_l1_matrix(p, g, v);
}

}  // namespace

TRAZEL_MODULE(matcher, m) {
  m.doc() =
      "Hungarian matching between point-set queries and polyline ground truth.\n\n"
      "Each image's queries are assigned one to one to its real instances at minimum focal class cost plus "
      "orientation-invariant masked L1 vertex cost; every pair reports whether the reversed vertex order fits "
      "better.";
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  // Resolved while the module loads, so a missing SciPy fails the import rather than the first
  // match.
  py::object lsa = import_attr("scipy.optimize", "linear_sum_assignment");
  m.attr("linear_sum_assignment") = lsa;
  m.attr("Tensor") = import_attr("torch", "Tensor");
  m.attr("nn") = py::module_::import("torch.nn");
  py::object focal_match_cost = import_attr("ostrel_trazel.losses.focal", "focal_match_cost");
  m.attr("focal_match_cost") = focal_match_cost;
  // The initialiser is positional and both values are Python objects, so swapping them would still
  // compile. These are separate references: rebinding the module attributes later does not change
  // them.
  matcher::imports() = {focal_match_cost, lsa};

  // host_costs puts this value in place of NaN and positive infinity, and its negative in place of
  // negative infinity, before SciPy sees the costs.
  m.attr("_BIG") = py::float_(matcher::kBig);
  m.def("reverse_padded_points", &reverse_padded_points, py::arg("points"), py::arg("valid"),
        "Padded polylines (M, P, 2) in reversed vertex order: the valid prefix reversed, the later slots "
        "repeating the new last vertex.");
  m.def("masked_l1_matrix", &masked_l1_matrix, py::arg("pred"), py::arg("gt"), py::arg("valid"),
        "(N, M) mean L1 distance between predicted (N, P, 2) and ground-truth (M, P, 2) vertices over each "
        "instance's valid slots (M, P).");
  def_matcher_class(m);
}
