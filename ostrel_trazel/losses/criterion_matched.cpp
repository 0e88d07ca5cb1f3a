// Losses of a decoder layer whose queries the Hungarian matcher assigns:
// focal classification over every query and the vertex terms over the
// matched pairs, each pair in the vertex order the matcher scored.
#include "criterion_parts.h"

#include <algorithm>
#include <vector>

namespace trazel {
namespace criterion {

namespace {

at::Tensor target_tensor(py::handle targets, const char* key) {
  return tensor_arg(item(targets, key), std::string("targets['") + key + "']");
}

// The one-to-many factor actually used: at most N / (largest instance count + 1)
// repetitions, so every repeated instance can find a query.
int64_t effective_k(int64_t k, int64_t gmax, int64_t num_queries, py::handle targets) {
  // Worked example: k = 6, 100 queries and at most 24 instances per image give 100 / 25 = 4
  // repetitions. With 10 queries and 20 instances the quotient is 0, and the outer max brings it
  // back to 1.
  int64_t max_gt = 0;
  if (gmax > 0) {
    at::Tensor inst_mask = target_tensor(targets, "inst_mask");
    // Counts instances per image and keeps the largest count. The numel test is needed because
    // max() raises on an empty tensor, as with a batch of no images.
    if (inst_mask.numel() > 0) max_gt = inst_mask.ne(0).sum(1).max().item<int64_t>();
  }
  return std::max<int64_t>(1, std::min<int64_t>(k, num_queries / std::max<int64_t>(1, max_gt + 1)));
}

// Position i of all four vectors belongs to the same image, and images without matches add no
// entry, so the vectors concatenate row for row. count is the total number of rows and is zero
// exactly when the vectors are empty.
struct MatchedPairs {
  std::vector<at::Tensor> pred, gt_fwd, valid, reversed;
  int64_t count = 0;
};

// Writes one image's class targets and collects its oriented pairs.
void gather_image(py::handle targets, int64_t b, const at::Tensor& q, const at::Tensor& g, const at::Tensor& rev,
                  const at::Tensor& points, at::Tensor& cls_target, MatchedPairs& pairs) {
  const at::Device device = points.device();
  at::Tensor labels = target_tensor(targets, "labels").select(0, b).to(device).index_select(0, g).to(at::kLong);
  // Labels are category ids from 1 to K, while logit columns start at 0: label 3 matched to query
  // 17 sets column 2 of row 17. select returns a view, so the write lands in the caller's
  // cls_target.
  cls_target.select(0, b).index_put_({q, labels - 1}, 1.0);

  at::Tensor gt_fwd = target_tensor(targets, "points").select(0, b).to(device).index_select(0, g).to(at::kFloat);
  at::Tensor valid = target_tensor(targets, "valid").select(0, b).to(device).index_select(0, g).to(at::kBool);

  pairs.pred.push_back(points.select(0, b).index_select(0, q));
  pairs.gt_fwd.push_back(gt_fwd);
  pairs.valid.push_back(valid);
  pairs.reversed.push_back(rev.to(device, at::kBool));
  pairs.count += q.size(0);
}

// The ground truth of every pair in the vertex order the matcher scored.
// Reversal works row by row, so one call serves the pairs of all images.
at::Tensor oriented_gt(const at::Tensor& gt_fwd, const at::Tensor& valid, const at::Tensor& reversed) {
  at::Tensor gt_rev = tensor_arg(global("reverse_padded_points")(gt_fwd, valid), "reverse_padded_points result");
  // The flags become (n, 1, 1) so that one flag per pair broadcasts over all its vertices and both
  // coordinates.
  return at::where(reversed.view({-1, 1, 1}), gt_rev, gt_fwd);
}

}  // namespace

// Divides each loss by the number of slots or segments it covers across all pairs. Two polylines
// of 4 slots with 3 and 4 valid vertices give n_pts = 7 and n_pad = 1. Clamping at 1 avoids
// dividing by zero, for instance when no slot is padding.
py::tuple point_terms(py::object self, py::object pred_obj, py::object gt_obj, py::object valid_obj) {
  at::Tensor valid = tensor_arg(valid_obj, "valid");
  const at::Tensor valid_b = valid.to(at::kBool);
  at::Tensor n_pts = valid_b.to(at::kFloat).sum().clamp_min(1.0);
  at::Tensor seg = tensor_arg(global("segment_mask")(gt_obj, valid_obj), "segment_mask result");
  at::Tensor n_seg = seg.ne(0).to(at::kFloat).sum().clamp_min(1.0);
  at::Tensor n_pad = valid_b.logical_not().to(at::kFloat).sum().clamp_min(1.0);

  auto term = [&](const char* fn, const at::Tensor& norm) {
    return tensor_arg(global(fn)(pred_obj, gt_obj, valid_obj), std::string(fn) + " result") / norm;
  };
  at::Tensor l1 = term("masked_point_l1", n_pts);
  at::Tensor dir = term("edge_direction_loss", n_seg);
  at::Tensor pad = term("pad_slot_loss", n_pad);
  return py::make_tuple(l1, dir, pad);
}

// Repeats whole copies end to end along the instance dimension, so tiled index j stands for
// instance j % Gmax. matched_losses relies on this layout to map matches back; repeating each
// instance next to itself would break it.
py::dict tile_targets(py::object targets_obj, py::object k_obj) {
  const int64_t k = arg_int(k_obj, "k");
  py::dict targets = arg_dict(targets_obj, "targets");
  py::dict tiled;
  tiled["labels"] = target_tensor(targets, "labels").repeat({1, k});
  tiled["points"] = target_tensor(targets, "points").repeat({1, k, 1, 1});
  tiled["valid"] = target_tensor(targets, "valid").repeat({1, k, 1});
  tiled["inst_mask"] = target_tensor(targets, "inst_mask").repeat({1, k});
  return tiled;
}

py::dict matched_losses(py::object self, py::object logits_obj, py::object points_obj, py::object targets_obj,
                        py::object k_obj) {
  int64_t k = arg_int(k_obj, "k");
  py::dict targets = arg_dict(targets_obj, "targets");
  const at::Tensor logits = f32(tensor_arg(logits_obj, "logits"));
  const at::Tensor points = f32(tensor_arg(points_obj, "points"));

  const int64_t gmax = target_tensor(targets, "labels").size(1);
  if (k > 1) k = effective_k(k, gmax, logits.size(1), targets);
  py::object match_targets = targets;
  if (k > 1) match_targets = self.attr("_tile_targets")(targets, py::int_(k));

  py::object indices = self.attr("matcher")(logits, points, match_targets);

  // Rows that no match writes stay all zero, which is the "no object" target.
  at::Tensor cls_target = at::zeros_like(logits);
  MatchedPairs pairs;
  int64_t b = 0;
  for (auto triple_obj : indices) {
    py::sequence triple = py::reinterpret_borrow<py::sequence>(triple_obj);
    at::Tensor q = tensor_arg(triple[0], "matcher query_idx").to(logits.device(), at::kLong);
    if (q.numel() > 0) {
      at::Tensor g = tensor_arg(triple[1], "matcher gt_idx").to(logits.device(), at::kLong);
      // Folds a tiled index back to the stored instance: with gmax = 20, index 47 becomes 7.
      // gather_image can then read the original, untiled targets.
      if (k > 1) g = g.remainder(gmax);
      at::Tensor rev = tensor_arg(triple[2], "matcher reversed");
      gather_image(targets, b, q, g, rev, points, cls_target, pairs);
    }
    // Must also advance for images without matches, or later triples would be paired with the
    // wrong image's targets.
    ++b;
  }

  // Counts every matched pair, repetitions included, so 5 instances matched 3 times each divide by
  // 15. Without pairs the divisor is 1, and the classification loss still covers all queries.
  const at::Tensor norm = count_norm(pairs.count, logits.device());
  py::object focal = global("sigmoid_focal_loss")(logits, cls_target, self.attr("focal_alpha"),
                                                   self.attr("focal_gamma"), "sum");
  py::dict out;
  out["loss_cls"] = tensor_arg(focal, "sigmoid_focal_loss result") / norm;
  py::object terms;  // null: nothing to supervise
  // at::cat raises on an empty list, so the vertex terms are built only when some image has pairs.
  if (pairs.count > 0) {
    at::Tensor valid = at::cat(pairs.valid);
    at::Tensor gt = oriented_gt(at::cat(pairs.gt_fwd), valid, at::cat(pairs.reversed));
    terms = self.attr("_point_terms")(at::cat(pairs.pred), gt, valid);
  }
  put_vertex_terms(out, {"loss_points", "loss_dir", "loss_pad"}, terms, points);
  return out;
}

}  // namespace criterion
}  // namespace trazel
