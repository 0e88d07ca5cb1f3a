// Matching costs of one image: polyline reversal under the vertex-slot rule,
// the masked L1 vertex distance and the combined class + point cost.
#include "matcher_parts.h"

#include <tuple>
#include <vector>

#include "pyargs.h"

namespace trazel {
namespace matcher {

namespace {

// valid must be the (M, P) mask of the instances' slots: anything else would
// broadcast into a wrong result or index past the instance axis.
void check_valid_shape(const at::Tensor& valid, int64_t M, int64_t P) {
  if (valid.dim() != 2 || valid.size(0) != M || valid.size(1) != P)
    raise_value("valid must be (M, P) = " + shape_str(std::vector<int64_t>{M, P}) + ", got " + shape_of(valid));
}

// |diff| summed over the coordinate axis. For (x, y) pairs the sum is written
// as one addition: the same value as sum(-1), without its slow reduction
// over an axis of two; without gradient the absolute value is taken in place.
at::Tensor coordinate_l1(at::Tensor diff) {
  const bool track = at::GradMode::is_enabled() && diff.requires_grad();
  at::Tensor a = track ? diff.abs() : diff.abs_();
  if (a.dim() > 0 && a.size(-1) == 2) return a.select(-1, 0) + a.select(-1, 1);
  return a.sum(-1);
}

}  // namespace

void check_points_shape(const at::Tensor& points) {
  if (points.dim() != 3 || points.size(2) != 2) raise_value("points must be (M, P, 2), got " + shape_of(points));
}

at::Tensor reverse_padded_points(const at::Tensor& points, const at::Tensor& valid) {
  check_points_shape(points);
  const int64_t M = points.size(0), P = points.size(1);
  check_valid_shape(valid, M, P);
  // Slot counts are capped at P so that a mask holding values above 1 can
  // never send the gather past the last slot.
  at::Tensor n = valid.to(points.device()).to(at::kLong).sum({-1}, true).clamp_max(P);
  at::Tensor p = at::arange(P, at::TensorOptions().dtype(at::kLong).device(points.device())).unsqueeze(0);
  at::Tensor idx = ((n - 1) - p).clamp_min(0);
  return points.gather(1, idx.unsqueeze(-1).expand({M, P, 2}));
}

at::Tensor masked_l1_matrix(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  if (gt.dim() < 2) raise_value("gt must be (M, P, 2), got " + shape_of(gt));
  check_valid_shape(valid, gt.size(0), gt.size(1));
  at::Tensor v = valid.to(at::kFloat);
  at::Tensor n = v.sum(-1).clamp_min(1.0);
  at::Tensor d = coordinate_l1(pred.unsqueeze(1) - gt.unsqueeze(0));
  return (d * v.unsqueeze(0)).sum(-1) / n;
}

py::tuple cost_matrix(py::object self, py::object pred_logits, py::object pred_points, py::object labels,
                      py::object points, py::object valid) {
  at::NoGradGuard no_grad;
  at::Tensor logits_in = tensor_arg(pred_logits, "pred_logits");
  at::Tensor pred_in = tensor_arg(pred_points, "pred_points");
  at::Tensor points_in = tensor_arg(points, "points");
  at::Tensor valid_in = tensor_arg(valid, "valid");
  at::Tensor prob, pred, gt_fwd, mask, gt_rev, l1_fwd, l1_rev;
  bool point_cost_first;
  {
    py::gil_scoped_release nogil;
    prob = at::sigmoid(f32(logits_in));
    pred = f32(pred_in);
    gt_fwd = f32(points_in).to(pred.device());
    mask = valid_in.to(pred.device());
    gt_rev = reverse_padded_points(gt_fwd, mask);
    // The point cost is the heavy part: computed before the class cost, it
    // runs without the GIL while the previous image's assignment holds it
    // (see match_images). Only where it cannot fail, so that a bad category
    // id is still reported before a shape that does not broadcast.
    point_cost_first = pred.dim() == 3 && pred.size(1) == gt_fwd.size(1) && pred.size(2) == 2;
    if (point_cost_first) std::tie(l1_fwd, l1_rev) = masked_l1_pair(pred, gt_fwd, gt_rev, mask);
  }
  py::object alpha = self.attr("focal_alpha"), gamma = self.attr("focal_gamma");
  at::Tensor c_cls = tensor_arg(imports().focal_match_cost(prob, labels, alpha, gamma), "focal_match_cost()");
  if (!point_cost_first) {
    py::gil_scoped_release nogil;
    std::tie(l1_fwd, l1_rev) = masked_l1_pair(pred, gt_fwd, gt_rev, mask);
  }
  const double w_class = arg_float(self.attr("cost_class"), "cost_class");
  const double w_point = arg_float(self.attr("cost_point"), "cost_point");
  at::Tensor cost;
  {
    py::gil_scoped_release nogil;
    cost = c_cls * w_class + at::minimum(l1_fwd, l1_rev) * w_point;
  }
  return py::make_tuple(cost, l1_fwd, l1_rev);
}

}  // namespace matcher
}  // namespace trazel
