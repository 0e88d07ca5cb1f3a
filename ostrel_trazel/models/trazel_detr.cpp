// ostrel_trazel.models.trazel_detr: the polyline detector TrazelDETR.
#include "trazel_detr.h"
#include "pymodule.h"

#include "pyclass.h"

namespace py = pybind11;
using namespace trazel;

namespace {

// Runs at import to fill the Python module: first the names the detector depends on, then the two
// tuples of configuration keys, then the class itself, whose methods forward to the functions in
// detr. The constructor and the forward pass also take the module handle and fetch blocks from its
// attributes when called, so rebinding such an attribute changes what later calls use. State lives
// on the Python instance, not in a C++ object.
py::tuple key_tuple(const std::vector<const char*>& names) {
  py::tuple t(names.size());
  for (size_t i = 0; i < names.size(); ++i) t[i] = py::str(names[i]);
  return t;
}

// The names a Python module of this detector would import at its top.
void import_dependencies(py::module_& m) {
  m.attr("Any") = import_attr("typing", "Any");
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("LabelSpace") = import_attr("ostrel_trazel.labelspace", "LabelSpace");
  const char* blocks[][2] = {
      {"ostrel_trazel.models.backbone", "ImageNormalizer"},
      {"ostrel_trazel.models.backbone", "TimmBackbone"},
      {"ostrel_trazel.models.decoder", "CoarseContextEncoder"},
      {"ostrel_trazel.models.decoder", "TrazelDecoder"},
      {"ostrel_trazel.models.denoising", "DNQueryGenerator"},
      {"ostrel_trazel.models.denoising", "build_dn_attn_mask"},
      {"ostrel_trazel.models.heads", "ClassHead"},
      {"ostrel_trazel.models.heads", "LineHeatmapHead"},
      {"ostrel_trazel.models.neck", "LightFPN"},
      {"ostrel_trazel.models.position", "SinePositionEmbedding2D"},
      {"ostrel_trazel.models.queries", "HierarchicalQueryEmbed"},
  };
  // The second entry is both the attribute read from the source module and the name bound here, so
  // init and forward find a block only while their spelling matches this table.
  for (auto& b : blocks) m.attr(b[1]) = import_attr(b[0], b[1]);
}

void def_detector(py::module_& m) {
  ClassBuilder c = nn_module_class(m, "TrazelDETR", "Polyline detector: instance queries of p_max point queries each.");
  // Borrowed, not owned: the lambdas below capture it by value without keeping the module alive,
  // so they may run only while the module exists.
  py::handle mod = m;
  c.method("__init__",
           [mod](py::object self, py::object labelspace, py::object cfg_model) {
             detr::init(mod, self, labelspace, cfg_model);
           },
           py::arg("self"), py::arg("labelspace"), py::arg("cfg_model"));
  c.property("num_queries", &detr::num_queries, "Point queries of the matching instances per image.");
  c.method("num_params", &detr::num_params, py::arg("self"), py::arg("trainable_only") = false);
  c.method("_level_wh", &detr::level_wh, py::arg("self"), py::arg("shapes"), py::arg("ref"));
  // forward calls this method and _level_wh through self by these names, so a subclass can
  // override them, and renaming a binding breaks the forward pass.
  c.method("_split_outputs", &detr::split_outputs, py::arg("self"), py::arg("hs_list"), py::arg("pts_list"),
           py::arg("start"), py::arg("stop"));
  c.method("forward",
           [mod](py::object self, py::object images, py::object targets) {
             return detr::forward(mod, self, images, targets);
           },
           py::arg("self"), py::arg("images"), py::arg("targets") = py::none());
  c.method("param_groups", &detr::param_groups, py::arg("self"), py::arg("lr"), py::arg("lr_backbone_mult") = 0.1,
           py::arg("lr_offsets_mult") = 0.1, py::arg("weight_decay") = 1e-4);
  c.build();
}

}  // namespace

TRAZEL_MODULE(trazel_detr, m) {
  import_dependencies(m);
  m.attr("MODEL_KEYS") = key_tuple(detr::MODEL_KEY_NAMES);
  m.attr("DN_KEYS") = key_tuple(detr::DN_KEY_NAMES);
  def_detector(m);
}
