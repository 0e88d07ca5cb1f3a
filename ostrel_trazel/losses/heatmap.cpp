// Line-heatmap loss: binary cross-entropy over every element and a soft Dice
// term per (image, class) map, averaged over the maps whose target has mass.
#include "torch_pch.h"
#include "pymodule.h"

#include "tensors.h"

#include <utility>

#include "pyargs.h"

namespace py = pybind11;
using namespace trazel;

namespace {

// Mean of 1 - (2 * inter + eps) / (denom + eps) over the maps with target
// mass; 0 when none has any. p and t are (B, K, n).
at::Tensor soft_dice(const at::Tensor& p, const at::Tensor& t, double eps) {
  at::Tensor inter = (p * t).sum(-1);
  at::Tensor t_mass = t.sum(-1);
  at::Tensor denom = p.sum(-1) + t_mass;
  at::Tensor dice_map = 1.0 - (2.0 * inter + eps) / (denom + eps);
  at::Tensor has_pos = (t_mass > 0).to(at::kFloat);
  at::Tensor n_pos = has_pos.sum();
  return (dice_map * has_pos).sum() / n_pos.clamp_min(1.0);
}

std::pair<at::Tensor, at::Tensor> heatmap_loss(py::object logits_in, py::object target_in, py::object eps_in) {
  const double eps = arg_float(eps_in, "eps");
  at::Tensor logits = tensor_arg(logits_in, "logits");
  at::Tensor target = tensor_arg(target_in, "target");
  if (logits.sizes() != target.sizes())
    raise_value("heatmap_loss: shapes differ " + shape_of(logits) + " vs " + shape_of(target));
  py::gil_scoped_release nogil;
  at::Tensor x = f32(logits);
  at::Tensor t = f32(target);
  at::Tensor bce = at::binary_cross_entropy_with_logits(x, t, {}, {}, at::Reduction::Mean);
  if (x.dim() < 2)
    raise_value("heatmap_loss: logits must be (B, K, ...) with at least 2 dimensions, got " + shape_of(x));
  const int64_t B = x.size(0), K = x.size(1);
  int64_t n = 1;
  for (int64_t d = 2; d < x.dim(); ++d) n *= x.size(d);
  at::Tensor p = at::sigmoid(x).reshape({B, K, n});
  return {bce, soft_dice(p, t.reshape({B, K, n}), eps)};
}

}  // namespace

TRAZEL_MODULE(heatmap, m) {
  m.doc() = "Binary cross-entropy and soft Dice terms of the auxiliary line heatmap.";
  bind_torch_names(m);

  m.def("heatmap_loss", &heatmap_loss, py::arg("logits"), py::arg("target"), py::arg("eps") = 1.0,
        "(bce, dice) of line-heatmap logits (B, K, h, w) against a soft target of the same shape.");
}
