// ostrel_trazel.losses.criterion: the training objective of the detector.
//
// TrazelCriterion turns ModelOutputs and a TargetBatch into the unweighted
// loss components and their weighted total: Hungarian matching per decoder
// layer (one to many on the earlier layers when configured), denoising
// supervision through the generator's record, and the line-heatmap terms.
#include "criterion_parts.h"
#include "pymodule.h"

namespace trazel {
namespace criterion {

// These three arrays run in parallel: one index names the same term in each, so index 2 ties
// loss_dir to the setting direction and to loss_dn_dir. Reordering or extending one means changing
// all three, along with kNumTerms.
const char* const kLayerKeys[kNumTerms] = {"loss_cls", "loss_points", "loss_dir", "loss_pad"};
const char* const kCfgKeys[kNumTerms] = {"cls", "points", "direction", "pad"};
const char* const kDnKeys[kNumTerms] = {"loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"};

namespace {

// The module's namespace; kept for the interpreter's lifetime on purpose
// (never destroyed, so nothing runs at interpreter shutdown).
py::dict* g_namespace = nullptr;

// The imports are stored as module attributes rather than in C++ variables. Code that fetches them
// through global() reads the name at each call, so rebinding an attribute on the module affects
// the next call.
void import_dependencies(py::module_& m) {
  m.attr("deepcopy") = from_import("copy", "deepcopy");
  m.attr("Tensor") = from_import("torch", "Tensor");
  m.attr("nn") = from_import("torch", "nn");
  m.attr("DEFAULTS") = from_import("ostrel_trazel.config", "DEFAULTS");
  m.attr("LabelSpace") = from_import("ostrel_trazel.labelspace", "LabelSpace");
  m.attr("sigmoid_focal_loss") = from_import("ostrel_trazel.losses.focal", "sigmoid_focal_loss");
  m.attr("heatmap_loss") = from_import("ostrel_trazel.losses.heatmap", "heatmap_loss");
  m.attr("PolylineHungarianMatcher") = from_import("ostrel_trazel.losses.matcher", "PolylineHungarianMatcher");
  m.attr("reverse_padded_points") = from_import("ostrel_trazel.losses.matcher", "reverse_padded_points");
  for (const char* name : {"edge_direction_loss", "masked_point_l1", "pad_slot_loss", "segment_mask"})
    m.attr(name) = from_import("ostrel_trazel.losses.point_losses", name);
}

// Publishes the parallel arrays as two dictionaries keyed by the layer term:
// LAYER_TERMS["loss_dir"] is "direction" and _DN_KEY["loss_dir"] is "loss_dn_dir".
void def_tables(py::module_& m) {
  py::dict layer_terms, dn_key;
  for (int i = 0; i < kNumTerms; ++i) {
    layer_terms[kLayerKeys[i]] = kCfgKeys[i];
    dn_key[kLayerKeys[i]] = kDnKeys[i];
  }
  m.attr("LAYER_TERMS") = layer_terms;
  m.attr("_DN_KEY") = dn_key;
}

// The underscored helpers are registered as Python methods because forward and dn_losses reach
// them through self, which lets a subclass override them. Their names and argument order are
// therefore part of the contract between these functions.
void def_class(py::module_& m) {
  ClassBuilder c = nn_module_class(
      m, "TrazelCriterion",
      "Training criterion: matched focal, vertex, direction and pad-slot terms per decoder layer, "
      "denoising and heatmap terms, and their weighted total.");
  c.method("__init__", &init, py::arg("self"), py::arg("labelspace"), py::arg("cfg_loss"),
           py::arg("num_decoder_layers"));
  c.method("weight_for", &weight_for, py::arg("self"), py::arg("key"));
  c.method("forward", &forward, py::arg("self"), py::arg("outputs"), py::arg("targets"));
  c.method("_check_layer", &check_layer, py::arg("self"), py::arg("logits"), py::arg("points"), py::arg("name"));
  c.method("_point_terms", &point_terms, py::arg("self"), py::arg("pred"), py::arg("gt"), py::arg("valid"));
  c.staticmethod("_tile_targets", &tile_targets, py::arg("targets"), py::arg("k"));
  // The default k of 1 is what forward relies on for the final layer, where it passes no k; the
  // auxiliary layers pass theirs by keyword.
  c.method("_matched_losses", &matched_losses, py::arg("self"), py::arg("logits"), py::arg("points"),
           py::arg("targets"), py::arg("k") = 1);
  c.method("_dn_losses", &dn_losses, py::arg("self"), py::arg("logits"), py::arg("points"), py::arg("targets"),
           py::arg("gt_index"), py::arg("is_negative"));
  c.build();
}

}  // namespace

// Looks a name up in the module's namespace when called. The returned object holds its own
// reference, so it stays alive even if the module attribute is rebound meanwhile.
py::object global(const char* name) {
  PyObject* v = PyDict_GetItemString(g_namespace->ptr(), name);
  if (!v) {
    // PyDict_GetItemString returns null for a missing key without setting an exception, so the
    // NameError has to be raised here.
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace criterion
}  // namespace trazel

TRAZEL_MODULE(criterion, m) {
  using namespace trazel::criterion;
  m.doc() = "Training criterion of the polyline detector.";
  // Must be set before anything calls global(), which dereferences it unconditionally. It refers
  // to the module's live dictionary, not a copy, so the names added below become visible through
  // it.
  g_namespace = new py::dict(m.attr("__dict__"));
  import_dependencies(m);
  def_tables(m);
  m.def("resolve_loss_cfg", &resolve_loss_cfg, py::arg("cfg_loss"),
        "The loss configuration: the caller's overrides over a deep copy of DEFAULTS['loss'].");
  def_class(m);
}
