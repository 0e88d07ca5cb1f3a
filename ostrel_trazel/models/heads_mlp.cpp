// MLP and PointHead.
#include "heads.h"

#include "pyclass.h"

namespace trazel {
namespace heads {

// Builds and runs a stack of Linear layers, and on top of it a head that maps each feature vector
// to two values. mlp_init stores the layers in a ModuleList, which mlp_forward walks in order.
// point_head_init creates its mlp through the class object it is handed and then reaches into that
// object's layers, so the class must keep an attribute of that name.
void mlp_init(py::object self, py::object in_dim, py::object hidden_dim, py::object out_dim,
              py::object num_layers) {
  py::int_ in = arg_pyint(in_dim, "in_dim");
  py::int_ hidden = arg_pyint(hidden_dim, "hidden_dim");
  py::int_ out = arg_pyint(out_dim, "out_dim");
  int64_t n = arg_int(num_layers, "num_layers");
  nn_module_init(self);

  // Widths in_dim -> hidden x (n - 1) -> out_dim; one layer for n <= 1.
  py::list widths_in, widths_out;
  widths_in.append(in);
  for (int64_t i = 1; i < n; ++i) widths_in.append(hidden);
  // The outputs are the inputs shifted by one: 256, 64, 2 with n = 3 gives inputs [256, 64, 64]
  // and outputs [64, 64, 2].
  for (size_t i = 1; i < widths_in.size(); ++i) widths_out.append(widths_in[i]);
  widths_out.append(out);

  py::object nn = py::module_::import("torch.nn");
  py::list layers;
  for (size_t i = 0; i < widths_in.size(); ++i) layers.append(nn.attr("Linear")(widths_in[i], widths_out[i]));
  self.attr("layers") = nn.attr("ModuleList")(layers);
}

py::object mlp_forward(py::object self, py::object x) {
  py::object layers = self.attr("layers");
  const size_t n = py::len(layers);
  for (size_t i = 0; i < n; ++i) {
    x = layers[py::int_(i)](x);
    if (i + 1 < n) x = py::cast(at::relu(x.cast<at::Tensor>()));
  }
  return x;
}

void point_head_init(py::object self, py::object mlp_class, py::object d_model, py::object hidden_dim,
                     py::object num_layers) {
  py::int_ d = arg_pyint(d_model, "d_model");
  py::object hidden = hidden_dim.is_none() ? py::object(py::int_(0)) : py::object(arg_pyint(hidden_dim, "hidden_dim"));
  py::int_ n = arg_pyint(num_layers, "num_layers");
  nn_module_init(self);
  // None became 0 above, so None and 0 both fall back to d_model.
  if (!truth(hidden)) hidden = d;

  self.attr("mlp") = mlp_class(d, hidden, 2, n);
  // A fresh head predicts exactly zero: its first use keeps the anchor.
  py::object last = self.attr("mlp").attr("layers")[py::int_(-1)];
  py::object init = py::module_::import("torch.nn.init");
  // While this weight is zero, no gradient reaches the earlier layers; they start to learn once it
  // has moved.
  init.attr("zeros_")(last.attr("weight"));
  init.attr("zeros_")(last.attr("bias"));
}

at::Tensor point_head_forward(py::object self, const at::Tensor& hs) {
  AutocastOff no_autocast(c10::DeviceTypeName(hs.device().type(), /*lower_case=*/true));
  return self.attr("mlp")(f32(hs)).cast<at::Tensor>();
}

}  // namespace heads
}  // namespace trazel
