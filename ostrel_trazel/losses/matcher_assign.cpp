// Per-image Hungarian assignment: real instances of each image, their cost
// matrix, one host copy for SciPy's solver, and the orientation flags.
#include "matcher_parts.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "pyargs.h"

namespace trazel {
namespace matcher {

namespace {

// targets[key] as a tensor; the host's KeyError when the key is missing.
at::Tensor target_tensor(const py::dict& targets, const char* key) {
  py::object v = item(targets, key);
  return tensor_arg(v, (std::string("targets['") + key + "']").c_str());
}

// Row b of a target tensor, with the index error that tensor indexing raises.
at::Tensor row_of(const at::Tensor& t, int64_t b) {
  if (t.dim() == 0) raise_index("invalid index of a 0-dim tensor");
  if (b >= t.size(0))
    raise_index("index " + std::to_string(b) + " is out of bounds for dimension 0 with size " +
                std::to_string(t.size(0)));
  return t.select(0, b);
}

// The real instances of row b of a target tensor, on the working device.
at::Tensor real_instances(const at::Tensor& t, const char* key, int64_t b, const at::Tensor& gt_ids,
                          int64_t last_id, const c10::Device& device) {
  at::Tensor row = row_of(t, b).to(device);
  if (row.dim() == 0 || row.size(0) <= last_id)
    raise_value(std::string(key) + " has no entry for instance " + std::to_string(last_id) + " of image " +
                std::to_string(b) + " that inst_mask marks: shape " + shape_of(t));
  return row.index_select(0, gt_ids);
}

py::tuple empty_match(const c10::Device& device) {
  auto opts = at::TensorOptions().device(device);
  return py::make_tuple(at::empty({0}, opts.dtype(at::kLong)), at::empty({0}, opts.dtype(at::kLong)),
                        at::empty({0}, opts.dtype(at::kBool)));
}

// The three matrices of cost_matrix, which must all be (N, M).
std::vector<at::Tensor> image_costs(py::object self, const at::Tensor& logits, const at::Tensor& pred,
                                    const at::Tensor& labels, const at::Tensor& points, const at::Tensor& valid) {
  py::object res = self.attr("cost_matrix")(logits, pred, labels, points, valid);
  if (!PySequence_Check(res.ptr()) || py::len(res) != 3) raise_value("cost_matrix must return three (N, M) matrices");
  py::sequence seq = py::reinterpret_borrow<py::sequence>(res);
  std::vector<at::Tensor> out;
  for (size_t i = 0; i < 3; ++i) out.push_back(tensor_arg(seq[i], "cost_matrix()"));
  const std::vector<int64_t> want{logits.dim() ? logits.size(0) : 0, labels.size(0)};
  for (const at::Tensor& m : out)
    if (m.sizes() != at::IntArrayRef(want))
      raise_value("cost_matrix must return three (N, M) = " + shape_str(want) + " matrices, got " +
                  shape_of(out[0]) + ", " + shape_of(out[1]) + ", " + shape_of(out[2]));
  return out;
}

// The cost matrix as one new float64 host array, non-finite entries replaced.
// The replacement runs on the float64 copy, so that +-_BIG stays finite
// whatever floating type a derived cost_matrix returns.
py::array_t<double> host_costs(const at::Tensor& cost) {
  py::array_t<double> host({cost.size(0), cost.size(1)});
  at::Tensor view = at::from_blob(host.mutable_data(), {cost.size(0), cost.size(1)}, at::kDouble);
  py::gil_scoped_release nogil;
  view.copy_(cost);
  at::nan_to_num_(view, kBig, kBig, -kBig);
  return host;
}

// What an image keeps for its result while SciPy solves its costs: the
// orientation of every (query, instance) pair is read when cost_matrix
// returns, so that neither a cost_matrix that refills the matrices it
// returned on the next call nor a comparison that fails is seen after the
// next image's costs.
struct Pending {
  int64_t image;
  at::Tensor gt_ids, reversed;  // reversed: (N, M) l1_rev < l1_fwd
};

Pending pending_image(int64_t image, const at::Tensor& gt_ids, const at::Tensor& l1_fwd, const at::Tensor& l1_rev) {
  py::gil_scoped_release nogil;
  return {image, gt_ids, l1_rev < l1_fwd};
}

// (query_idx, gt_idx, reversed) of one image from its assignment, on the
// working device.
py::tuple image_match(const Pending& img, const at::Tensor& host_pairs, const c10::Device& device) {
  at::Tensor pairs = host_pairs.to(device);
  at::Tensor rows = pairs[0], cols = pairs[1], reversed, gt_idx;
  {
    py::gil_scoped_release nogil;
    const at::Tensor flat = rows * img.reversed.size(1) + cols;
    reversed = img.reversed.reshape(-1).index_select(0, flat);
    gt_idx = img.gt_ids.index_select(0, cols);
  }
  return py::make_tuple(rows, gt_idx, reversed);
}

}  // namespace

// Each image's costs are computed in order on the calling thread; its
// assignment is solved on the worker pool while the next image's costs are
// computed. A failure ends the call with the error of the first image that
// failed, as a strictly ordered loop would.
py::list match_images(py::object self, py::object pred_logits, py::object pred_points, py::object targets) {
  py::dict tg = arg_dict(targets, "targets");
  at::NoGradGuard no_grad;
  at::Tensor logits = tensor_arg(pred_logits, "pred_logits");
  at::Tensor pred = tensor_arg(pred_points, "pred_points");
  const c10::Device device = logits.device();
  const int64_t B = logits.size(0);
  py::list out;
  if (B == 0) return out;

  at::Tensor inst_mask = target_tensor(tg, "inst_mask");
  if (inst_mask.dim() != 2) raise_value("inst_mask must be (B, Gmax), got " + shape_of(inst_mask));
  at::Tensor labels, points, valid;
  std::vector<py::object> matches(B);
  std::deque<Pending> pending;  // images whose assignment is not taken yet
  Assignments solver;
  auto finish = [&](bool wait_all) {
    for (at::Tensor& pairs : solver.take_solved(wait_all)) {
      matches[pending.front().image] = image_match(pending.front(), pairs, device);
      pending.pop_front();
    }
  };
  try {
    for (int64_t b = 0; b < B; ++b) {
      at::Tensor gt_ids = at::nonzero(row_of(inst_mask, b).to(device)).flatten();
      if (gt_ids.numel() == 0) {
        matches[b] = empty_match(device);
        continue;
      }
      if (!labels.defined()) {
        labels = target_tensor(tg, "labels");
        points = target_tensor(tg, "points");
        valid = target_tensor(tg, "valid");
      }
      const int64_t last_id = gt_ids[-1].item<int64_t>();
      at::Tensor lab = real_instances(labels, "labels", b, gt_ids, last_id, device);
      at::Tensor pts = real_instances(points, "points", b, gt_ids, last_id, device);
      at::Tensor val = real_instances(valid, "valid", b, gt_ids, last_id, device);
      solver.hold_workers();
      std::vector<at::Tensor> c = image_costs(self, logits.select(0, b), pred.select(0, b), lab, pts, val);
      py::array_t<double> host = host_costs(c[0]);
      Pending img = pending_image(b, gt_ids, c[1], c[2]);
      solver.submit(std::move(host), c[0].size(0), c[0].size(1));
      pending.push_back(std::move(img));
      finish(false);
    }
    finish(true);
  } catch (...) {
    solver.rethrow_earlier_error();
    throw;
  }
  for (py::object& m : matches) out.append(m);
  return out;
}

}  // namespace matcher
}  // namespace trazel
