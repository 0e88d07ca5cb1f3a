// ClassHead: one classification per instance from its pooled point features.
#include "heads.h"

#include "pyclass.h"

namespace trazel {
namespace heads {

void class_head_init(py::object self, py::object d_model, py::object num_classes, py::object p_max,
                     py::handle module) {
  py::int_ d = arg_pyint(d_model, "d_model");
  py::int_ k = arg_pyint(num_classes, "num_classes");
  py::int_ p = arg_pyint(p_max, "p_max");
  nn_module_init(self);
  self.attr("p_max") = p;
  self.attr("num_classes") = k;
  py::object nn = py::module_::import("torch.nn");
  self.attr("proj") = nn.attr("Linear")(d, k);
  py::object init = nn.attr("init");
  py::object proj = self.attr("proj");
  init.attr("xavier_uniform_")(proj.attr("weight"));
  // The prior is read from the module when a head is built.
  init.attr("constant_")(proj.attr("bias"), module.attr("PRIOR_BIAS"));
}

namespace {

// The messages of the host's unpacking of a shape into three names.
void require_three_dims(const at::Tensor& hs) {
  if (hs.dim() < 3)
    raise_value("not enough values to unpack (expected 3, got " + std::to_string(hs.dim()) + ")");
  if (hs.dim() > 3) raise_value("too many values to unpack (expected 3)");
}

// Python's floor modulo and division, which decide the instance split.
int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}
int64_t floor_div(int64_t a, int64_t b) { return (a - floor_mod(a, b)) / b; }

}  // namespace

at::Tensor class_head_forward(py::object self, const at::Tensor& hs) {
  require_three_dims(hs);
  const int64_t B = hs.size(0), N = hs.size(1), D = hs.size(2);
  py::object p_max = self.attr("p_max");
  const int64_t p = cfg_int(p_max);
  if (p == 0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "integer modulo by zero");
    raise_pending();
  }
  if (floor_mod(N, p) != 0)
    raise_value(std::to_string(N) + " point queries is not a multiple of p_max=" + py::str(p_max).cast<std::string>());
  // Splitting the query axis is always a view, also of a slice of it.
  at::Tensor pooled = hs.view({B, floor_div(N, p), p, D}).mean(2);
  return f32(self.attr("proj")(pooled).cast<at::Tensor>());
}

}  // namespace heads
}  // namespace trazel
