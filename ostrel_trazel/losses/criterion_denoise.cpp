// Losses of a denoising decoder layer: no matching, the generator's record
// names each query's instance (gt_index, negative when unsupervised) and
// whether it is trained towards no object (is_negative).
#include "criterion_parts.h"

#include <vector>

namespace trazel {
namespace criterion {

namespace {

at::Tensor target_on(py::handle targets, const char* key, const at::Device& device) {
  return tensor_arg(item(targets, key), std::string("targets['") + key + "']").to(device);
}

// Every supervised query must name a real instance below Gmax; tested
// before the instance index is used for any gather.
void check_supervised(py::handle targets, const at::Tensor& sup_b, const at::Tensor& sup_g,
                      const at::Device& device) {
  // The caller must pass at least one supervised query, since the maximum of an empty tensor is an
  // error.
  at::Tensor inst_mask = target_on(targets, "inst_mask", device);
  if (inst_mask.dim() < 2) raise_value("targets['inst_mask'] must be (B, Gmax), got " + shape_of(inst_mask));
  const int64_t gmax = inst_mask.size(1);
  // Checking the largest index covers them all; negative ones were already filtered out by the
  // supervised mask.
  const int64_t top = sup_g.max().item<int64_t>();
  if (top >= gmax)
    raise_value("dn_meta.gt_index must be below Gmax=" + std::to_string(gmax) + ", got " + std::to_string(top));
  // An index below Gmax can still point at padding, so the mask is read at each named (batch,
  // instance) pair.
  if (!inst_mask.index({sup_b, sup_g}).ne(0).all().item<bool>())
    raise_value("dn_meta.gt_index refers to a padded (inst_mask False) instance");
}

// Category ids of the instances the positive queries learn, refused
// outside 1..K before they index the class targets.
at::Tensor positive_labels(py::handle targets, const at::Tensor& pos_b, const at::Tensor& pos_g, int64_t K,
                           const at::Device& device) {
  at::Tensor labels = target_on(targets, "labels", device).index({pos_b, pos_g}).to(at::kLong);
  // Ids start at 1 and become columns by subtracting 1, so K = 3 maps 1..3 to 0..2. An id of 0
  // would become -1 and silently select the last column.
  if (labels.lt(1).logical_or(labels.gt(K)).any().item<bool>())
    raise_value("targets['labels'] of the instances named by dn_meta.gt_index must be category ids in 1..K");
  return labels;
}

}  // namespace

// Splits the queries by the generator's record, scores classes on all supervised ones and vertices
// on the positive ones, and returns the four denoising terms of this layer.
py::dict dn_losses(py::object self, py::object logits_obj, py::object points_obj, py::object targets_obj,
                   py::object gt_index_obj, py::object is_negative_obj) {
  py::dict targets = arg_dict(targets_obj, "targets");
  const at::Tensor logits = f32(tensor_arg(logits_obj, "logits"));
  const at::Tensor points = f32(tensor_arg(points_obj, "points"));
  const at::Device device = logits.device();
  const at::Tensor gt_index = tensor_arg(gt_index_obj, "gt_index").to(device, at::kLong);
  const at::Tensor is_negative = tensor_arg(is_negative_obj, "is_negative").to(device, at::kBool);

  // The dimension tests come first, so the size comparisons after them never ask for an axis that
  // does not exist.
  const bool shape_ok = logits.dim() >= 2 && gt_index.dim() == 2 && is_negative.dim() == 2 &&
                        gt_index.size(0) == logits.size(0) && gt_index.size(1) == logits.size(1) &&
                        is_negative.sizes() == gt_index.sizes();
  if (!shape_ok) raise_value("dn_meta gt_index / is_negative must be (B, N_dn)");

  // There are three kinds of query. With gt_index [0, 1, -1] and is_negative [F, T, F], the first
  // learns its instance, the second learns no object, and the third takes no part in the loss.
  const at::Tensor supervised = gt_index.ge(0);
  const at::Tensor positive = supervised.logical_and(is_negative.logical_not());

  const at::Tensor sup = supervised.nonzero();  // (S, 2), row-major
  const at::Tensor sup_b = sup.select(1, 0), sup_q = sup.select(1, 1);
  const int64_t num_sup = sup.size(0);
  // This must pass before the labels, points and valid flags are gathered with the same indices.
  if (num_sup > 0) check_supervised(targets, sup_b, gt_index.index({sup_b, sup_q}), device);

  const at::Tensor pos = positive.nonzero();
  const at::Tensor pos_b = pos.select(1, 0), pos_q = pos.select(1, 1);
  const at::Tensor pos_g = gt_index.index({pos_b, pos_q});
  const int64_t num_pos = pos.size(0);

  // Starting from zeros leaves negative queries with an all-zero row, which is the target for no
  // object.
  at::Tensor cls_target = at::zeros_like(logits);
  if (num_pos > 0) {
    at::Tensor labels = positive_labels(targets, pos_b, pos_g, logits.size(-1), device);
    // Sets a single column in the row of each positive query.
    cls_target.index_put_({pos_b, pos_q, labels - 1}, 1.0);
  }
  // The norm is based on the number of positives, although the classification sum also covers
  // negatives. It is built outside the branches because a layer may have negatives only.
  const at::Tensor norm = count_norm(num_pos, device);

  py::dict out;
  if (num_sup > 0) {
    // Indexing by the supervised pairs keeps ignored queries out of the sum; otherwise their zero
    // rows would train them towards no object.
    py::object focal = global("sigmoid_focal_loss")(logits.index({sup_b, sup_q}), cls_target.index({sup_b, sup_q}),
                                                     self.attr("focal_alpha"), self.attr("focal_gamma"), "sum");
    out["loss_dn_cls"] = tensor_arg(focal, "sigmoid_focal_loss result") / norm;
  } else {
    // The key is written even with nothing supervised, so the classification term is present for
    // every layer.
    out["loss_dn_cls"] = connected_zero(logits);
  }

  // It also stays null when there are supervised queries but all of them are negative, since those
  // have no vertices to learn.
  py::object terms;  // null: nothing to supervise
  if (num_pos > 0) {
    at::Tensor pred = points.index({pos_b, pos_q});
    at::Tensor gt_fwd = target_on(targets, "points", device).index({pos_b, pos_g}).to(at::kFloat);
    at::Tensor valid = target_on(targets, "valid", device).index({pos_b, pos_g}).to(at::kBool);
    // A polyline may be predicted from either end, so the target is also prepared in reverse
    // order; the valid flags tell the helper which slots are padding.
    at::Tensor gt_rev = tensor_arg(global("reverse_padded_points")(gt_fwd, valid), "reverse_padded_points result");
    at::Tensor use_rev;
    {
      // Only the comparison is kept: no graph for the two orientation probes.
      at::NoGradGuard no_grad;
      py::object l1 = global("masked_point_l1");
      at::Tensor l1_fwd = tensor_arg(l1(pred, gt_fwd, valid, py::arg("reduction") = "none"), "masked_point_l1 result");
      at::Tensor l1_rev = tensor_arg(l1(pred, gt_rev, valid, py::arg("reduction") = "none"), "masked_point_l1 result");
      // The strict comparison keeps the forward order on a tie. The choice is made separately for
      // each query.
      use_rev = l1_rev.lt(l1_fwd);
    }
    // The view turns one flag per query into shape (N, 1, 1), which broadcasts over the points and
    // both coordinates.
    at::Tensor gt = at::where(use_rev.view({-1, 1, 1}), gt_rev, gt_fwd);
    // Runs outside the no-grad block, so the terms computed from the chosen target can carry
    // gradients to the predictions.
    terms = self.attr("_point_terms")(pred, gt, valid);
  }
  put_vertex_terms(out, {"loss_dn_points", "loss_dn_dir", "loss_dn_pad"}, terms, points);
  return out;
}

}  // namespace criterion
}  // namespace trazel
