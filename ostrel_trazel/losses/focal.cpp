// Focal classification terms of training: the per-logit sigmoid focal loss
// and the focal cost of pairing queries with ground-truth classes.
//
// Every class has its own sigmoid (no softmax across classes), so "no object"
// is an all-zero target row. All arithmetic runs on 32-bit float versions of
// the inputs with double scalars, which ATen applies without promotion.
#include "torch_pch.h"
#include "pymodule.h"

#include "tensors.h"

#include <string>

#include "pyargs.h"

namespace py = pybind11;
using namespace trazel;

namespace {

// torch.Size's own text, as torch.nn.functional writes it: torch.Size([2, 3]).
std::string torch_size_text(at::IntArrayRef sizes) {
  std::string s = "torch.Size([";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(sizes[i]);
  }
  return s + "])";
}

// torch.nn.functional checks the sizes before the ATen op, which would
// broadcast; raise the error it raises.
void check_bce_sizes(const at::Tensor& input, const at::Tensor& target) {
  if (input.sizes() != target.sizes())
    raise_value("Target size (" + torch_size_text(target.sizes()) + ") must be the same as input size (" +
                torch_size_text(input.sizes()) + ")");
}

// alpha_t * (ce * (1 - p_t)^gamma), the balancing only for alpha >= 0.
at::Tensor elementwise_focal(const at::Tensor& logits_in, const at::Tensor& targets, double alpha, double gamma) {
  at::Tensor logits = f32(logits_in);
  at::Tensor t = f32(targets);
  at::Tensor p = at::sigmoid(logits);
  check_bce_sizes(logits, t);
  at::Tensor ce = at::binary_cross_entropy_with_logits(logits, t, {}, {}, at::Reduction::None);
  at::Tensor p_t = p * t + (1 - p) * (1 - t);
  at::Tensor loss = ce * at::pow(1 - p_t, gamma);
  if (alpha >= 0) {
    at::Tensor alpha_t = t * alpha + (1 - t) * (1.0 - alpha);
    loss = alpha_t * loss;
  }
  return loss;
}

at::Tensor sigmoid_focal_loss(py::object logits, py::object targets_onehot, py::object alpha_in, py::object gamma_in,
                              py::object reduction_in) {
  const double alpha = arg_float(alpha_in, "alpha");
  const double gamma = arg_float(gamma_in, "gamma");
  const std::string reduction = arg_str(reduction_in, "reduction");
  at::Tensor x = tensor_arg(logits, "logits");
  at::Tensor t = tensor_arg(targets_onehot, "targets_onehot");
  at::Tensor loss;
  {
    py::gil_scoped_release nogil;
    loss = elementwise_focal(x, t, alpha, gamma);
    if (reduction == "sum") return loss.sum();
    if (reduction == "mean") return loss.mean();
    if (reduction == "none") return loss;
  }
  raise_value("unknown reduction " + repr_of(reduction_in));
}

// Raises unless every logit index lies in [0, K).
void check_class_range(const at::Tensor& idx, int64_t K) {
  if ((idx < 0).any().item<bool>() || (idx >= K).any().item<bool>())
    raise_value("focal_match_cost: gt_labels must be category ids in 1..K");
}

at::Tensor focal_match_cost(py::object prob_in, py::object gt_labels, py::object alpha_in, py::object gamma_in) {
  const double alpha = arg_float(alpha_in, "alpha");
  const double gamma = arg_float(gamma_in, "gamma");
  at::Tensor prob0 = tensor_arg(prob_in, "prob");
  at::Tensor labels = tensor_arg(gt_labels, "gt_labels");
  py::gil_scoped_release nogil;
  at::Tensor prob = f32(prob0);
  at::Tensor idx = labels.to(at::kLong).to(prob.device()) - 1;
  if (idx.numel() == 0) return prob.new_zeros({prob.size(0), 0});
  check_class_range(idx, prob.size(1));
  at::Tensor neg = ((1.0 - alpha) * prob.pow(gamma)) * (-at::log((1 - prob) + 1e-8));
  at::Tensor pos = (alpha * (1 - prob).pow(gamma)) * (-at::log(prob + 1e-8));
  using at::indexing::Slice;
  return pos.index({Slice(), idx}) - neg.index({Slice(), idx});
}

}  // namespace

TRAZEL_MODULE(focal, m) {
  m.doc() = "Sigmoid focal loss and the focal classification matching cost.";
  bind_torch_names(m);

  m.def("sigmoid_focal_loss", &sigmoid_focal_loss, py::arg("logits"), py::arg("targets_onehot"),
        py::arg("alpha") = 0.25, py::arg("gamma") = 2.0, py::arg("reduction") = "sum",
        "Per-logit binary focal loss on raw class logits; reduction is \"sum\", \"mean\" or \"none\".");
  m.def("focal_match_cost", &focal_match_cost, py::arg("prob"), py::arg("gt_labels"), py::arg("alpha") = 0.25,
        py::arg("gamma") = 2.0,
        "Focal class cost (N, M) of pairing N queries' sigmoid probabilities with M category ids 1..K.");
}
