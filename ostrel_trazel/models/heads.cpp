// ostrel_trazel.models.heads: the detector's class, point and line-heatmap
// heads, and the plain MLP under the point head.
#include "heads.h"
#include "pymodule.h"

#include "pyclass.h"

namespace py = pybind11;
using namespace trazel;

namespace {

// Registers the heads as Python classes: each def_ function opens a torch.nn.Module class,
// attaches an __init__ and a forward from trazel::heads, and finishes it with build(). The module
// body sets PRIOR_BIAS and then runs the four functions. Two constructors need something from the
// module itself, so they are lambdas holding its handle: ClassHead takes PRIOR_BIAS from it and
// PointHead takes MLP, both at the time a head is built.
void def_mlp(py::module_& m) {
  ClassBuilder c = nn_module_class(m, "MLP", "Linear layers with a ReLU between consecutive ones.");
  c.method("__init__", &heads::mlp_init, py::arg("self"), py::arg("in_dim"), py::arg("hidden_dim"),
           py::arg("out_dim"), py::arg("num_layers") = 3);
  c.method("forward", &heads::mlp_forward, py::arg("self"), py::arg("x"));
  c.build();
}

void def_class_head(py::module_& m) {
  ClassBuilder c = nn_module_class(m, "ClassHead", "Per-instance class logits from the mean of its point features.");
  // A borrowed handle: the lambda takes no reference to the module, which would otherwise form a
  // cycle through the class the module owns.
  py::handle module = m;
  c.method("__init__",
           [module](py::object self, py::object d_model, py::object num_classes, py::object p_max) {
             heads::class_head_init(self, d_model, num_classes, p_max, module);
           },
           py::arg("self"), py::arg("d_model"), py::arg("num_classes"), py::arg("p_max"));
  c.method("forward", &heads::class_head_forward, py::arg("self"), py::arg("hs"));
  c.build();
}

void def_point_head(py::module_& m) {
  ClassBuilder c = nn_module_class(m, "PointHead", "Zero-initialised per-point delta in inverse-sigmoid space, in float32.");
  py::handle module = m;
  c.method("__init__",
           [module](py::object self, py::object d_model, py::object hidden_dim, py::object num_layers) {
             // MLP is looked up at each construction, so replacing the module's attribute changes
             // the heads built afterwards.
             heads::point_head_init(self, module.attr("MLP"), d_model, hidden_dim, num_layers);
           },
           py::arg("self"), py::arg("d_model") = 256, py::arg("hidden_dim") = py::none(),
           py::arg("num_layers") = 3);
  c.method("forward", &heads::point_head_forward, py::arg("self"), py::arg("hs"));
  c.build();
}

void def_heatmap_head(py::module_& m) {
  ClassBuilder c = nn_module_class(m, "LineHeatmapHead", "Per-class line-heatmap logits from a stride-4 feature map.");
  // sigmoid(-2.19) is about 0.10, so by default this head starts near 10 % for each class, not at
  // the 1 % of PRIOR_BIAS.
  c.method("__init__", &heads::heatmap_head_init, py::arg("self"), py::arg("in_ch") = 256, py::arg("mid") = 128,
           py::arg("num_classes") = 1, py::arg("prior_bias") = -2.19);
  c.method("forward", &heads::heatmap_head_forward, py::arg("self"), py::arg("p2"));
  c.build();
}

}  // namespace

TRAZEL_MODULE(heads, m) {
  py::object math = py::module_::import("math");
  py::module_::import("torch");
  py::module_::import("torch.nn");
  py::module_::import("torch.nn.functional");
  // -ln 99: sigmoid(PRIOR_BIAS) = 0.01, a 1 % prior for every class.
  m.attr("PRIOR_BIAS") = -math.attr("log")(99.0).cast<double>();
  def_mlp(m);
  def_class_head(m);
  def_point_head(m);
  def_heatmap_head(m);
}
