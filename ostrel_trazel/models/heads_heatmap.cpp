// LineHeatmapHead: two conv-GroupNorm-ReLU blocks and a 1x1 logit conv.
#include "heads.h"

#include "pyclass.h"

namespace trazel {
namespace heads {

// Turns a feature map into per-class logits of the same height and width. The constructor stores
// net and out on self, and forward runs them in that order. The channel count mid decides the
// GroupNorm group count, found by halving 32 until it divides mid: 48 gives 16, 20 gives 4, and an
// odd count ends at 1.
int64_t heatmap_groups(int64_t mid) {
  int64_t groups = 32;
  while (groups > 1 && mid % groups != 0) groups /= 2;
  return groups;
}

void heatmap_head_init(py::object self, py::object in_ch, py::object mid, py::object num_classes,
                       py::object prior_bias) {
  py::int_ in = arg_pyint(in_ch, "in_ch");
  py::int_ width = arg_pyint(mid, "mid");
  py::int_ k = arg_pyint(num_classes, "num_classes");
  const double prior = arg_float(prior_bias, "prior_bias");
  nn_module_init(self);
  const int64_t groups = heatmap_groups(clamp_int64(width));

  py::object nn = py::module_::import("torch.nn");
  auto conv3 = [&](py::object cin) {
    return nn.attr("Conv2d")(cin, width, 3, py::arg("padding") = 1, py::arg("bias") = false);
  };
  auto norm = [&]() { return nn.attr("GroupNorm")(groups, width); };
  auto relu = [&]() { return nn.attr("ReLU")(py::arg("inplace") = true); };
  self.attr("net") = nn.attr("Sequential")(conv3(in), norm(), relu(), conv3(width), norm(), relu());
  self.attr("out") = nn.attr("Conv2d")(width, k, 1);

  py::object init = nn.attr("init");
  py::object conv_type = nn.attr("Conv2d");
  // modules() also yields the Sequential itself, the norms and the ReLUs, hence the type test; out
  // lies outside net and gets its own initialisation below.
  for (py::handle layer : self.attr("net").attr("modules")()) {
    if (py::isinstance(layer, conv_type))
      init.attr("kaiming_normal_")(layer.attr("weight"), py::arg("mode") = "fan_out",
                                   py::arg("nonlinearity") = "relu");
  }
  py::object out = self.attr("out");
  // Weights this small keep the first logits close to the bias, and so to the prior.
  init.attr("normal_")(out.attr("weight"), py::arg("mean") = 0.0, py::arg("std") = 0.01);
  init.attr("constant_")(out.attr("bias"), prior);
}

at::Tensor heatmap_head_forward(py::object self, py::object p2) {
  py::object x = self.attr("net")(p2);
  return f32(self.attr("out")(x).cast<at::Tensor>());
}

}  // namespace heads
}  // namespace trazel
