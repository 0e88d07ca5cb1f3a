// The criterion's forward pass: per-layer shape checks, the matched,
// heatmap and denoising components, the non-finite guard and the total.
#include "criterion_parts.h"

#include <utility>
#include <vector>

namespace trazel {
namespace criterion {

namespace {

struct Layer {
  at::Tensor logits, points;
};

// One decoder layer's predictions as 32-bit floats.
Layer read_layer(py::handle layer, const std::string& name) {
  py::object logits = item(layer, "pred_logits");
  py::object points = item(layer, "pred_points");
  return {f32(tensor_arg(logits, name + ": pred_logits")), f32(tensor_arg(points, name + ": pred_points"))};
}

// Components in insertion order, kept as the very objects the loss
// functions returned.
using Components = std::vector<std::pair<std::string, py::object>>;

// Appends a layer's terms with its suffix, so "loss_cls" becomes "loss_cls_l0" for the first
// auxiliary layer. Order is kept, since it decides the order of the result's keys.
void add_items(Components& out, py::handle terms, const std::string& suffix) {
  for (auto kv : py::reinterpret_borrow<py::dict>(terms))
    out.emplace_back(kv.first.cast<std::string>() + suffix, py::reinterpret_borrow<py::object>(kv.second));
}

py::dict as_terms(py::object r, const char* method) {
  // The methods are called through self and may be overridden, and the cast below checks nothing,
  // so the type is tested here.
  if (!PyDict_Check(r.ptr())) raise_type(std::string(method) + " must return a dict, got " + type_name(r));
  return py::reinterpret_borrow<py::dict>(r);
}

// Scores each auxiliary layer as a separate set of components. None and an empty collection both
// mean there are none.
void add_aux_layers(py::object self, py::object aux, py::object targets, Components& out) {
  if (aux.is_none() || !truth(aux)) return;
  int64_t i = 0;
  for (auto entry : aux) {
    const std::string name = "aux_outputs[" + std::to_string(i) + "]";
    Layer layer = read_layer(entry, name);
    // The shapes are checked before matching, so an error names the entry at fault, such as
    // aux_outputs[2].
    self.attr("_check_layer")(layer.logits, layer.points, name);
    // Settings of 0 and 1 both lead to k = 1; larger values are passed on, for these layers only.
    const int64_t k_cfg = arg_int(self.attr("one_to_many_k"), "one_to_many_k");
    py::object terms = self.attr("_matched_losses")(layer.logits, layer.points, targets,
                                                    py::arg("k") = py::int_(k_cfg > 1 ? k_cfg : 1));
    // The suffix must agree with the one used in the weights table, or weight_for finds no entry
    // and has to derive the weight.
    add_items(out, as_terms(terms, "_matched_losses"), "_l" + std::to_string(i));
    ++i;
  }
}

void add_heatmap(py::dict outputs, py::dict targets, Components& out) {
  py::object hm = mapping_get(outputs, "heatmap_logits");
  py::object target = mapping_get(targets, "heatmap");
  // The heatmap terms need both a prediction and a target; if either is None, the two keys are
  // left out of the result.
  if (hm.is_none() || target.is_none()) return;
  at::Tensor hm_t = tensor_arg(hm, "heatmap_logits");
  // The target follows the prediction's device, because the loss combines the two.
  py::object moved = target.attr("to")(py::cast(hm_t.device()));
  py::object r = global("heatmap_loss")(hm, moved);
  py::sequence pair = py::reinterpret_borrow<py::sequence>(r);
  // The helper's result is read by position: the first item is the bce term and the second the
  // dice term.
  out.emplace_back("loss_hm_bce", pair[0]);
  out.emplace_back("loss_hm_dice", pair[1]);
}

// The denoising components: every denoising layer's terms summed over layers.
void add_denoising(py::object self, py::object dn, py::object targets, Components& out) {
  // The record is taken once from the top-level entry and applied to every denoising layer, so all
  // layers must hold the same queries in the same order.
  py::object meta = item(dn, "dn_meta");
  // The top-level entry is itself layer 0, so dn_outputs[1] in an error message is the first entry
  // of its aux_outputs.
  std::vector<py::object> layers{dn};
  py::object aux = mapping_get(dn, "aux_outputs");
  if (!aux.is_none() && truth(aux))
    for (auto entry : aux) layers.push_back(py::reinterpret_borrow<py::object>(entry));

  Components sums;
  for (size_t j = 0; j < layers.size(); ++j) {
    const std::string name = "dn_outputs[" + std::to_string(j) + "]";
    Layer layer = read_layer(layers[j], name);
    self.attr("_check_layer")(layer.logits, layer.points, name);
    py::object gt_index = item(meta, "gt_index");
    py::object is_negative = item(meta, "is_negative");
    py::dict terms = as_terms(
        self.attr("_dn_losses")(layer.logits, layer.points, targets, gt_index, is_negative), "_dn_losses");
    for (auto kv : terms) {
      const std::string key = kv.first.cast<std::string>();
      py::object value = py::reinterpret_borrow<py::object>(kv.second);
      auto it = sums.begin();
      while (it != sums.end() && it->first != key) ++it;
      // A new key is appended and a known one is added to, which keeps first-seen order. Three
      // layers with 0.2 each give 0.6: the terms are summed, not averaged.
      if (it == sums.end())
        sums.emplace_back(key, value);
      else
        it->second = it->second + value;
    }
  }
  out.insert(out.end(), sums.begin(), sums.end());
}

// One vectorised finiteness test over every component, one host read; the
// failing keys are listed only after a failure.
void guard_finite(const Components& comps, const at::Device& device) {
  // Stacking an empty list is an error, so an empty set of components returns early.
  if (comps.empty()) return;
  std::vector<at::Tensor> values;
  values.reserve(comps.size());
  bool uniform = true;  // all float32 on `device`: stacked as they are
  for (const auto& c : comps) {
    // Detached because the test needs values only and should not extend the autograd graph.
    at::Tensor t = tensor_arg(c.second, c.first).detach();
    if (t.numel() != 1) raise_value(c.first + " must be a single value, got shape " + shape_of(t));
    uniform = uniform && t.scalar_type() == at::kFloat && t.device() == device;
    // Shapes such as (1) and () both become zero-dimensional, as stacking needs equal shapes.
    values.push_back(t.reshape({}));
  }
  // Stacking also needs one device, so mixed components are moved together first.
  if (!uniform)  // float64 keeps every value's finiteness, whatever its kind
    for (auto& v : values) v = v.to(device, at::kDouble);
  at::Tensor finite = at::isfinite(at::stack(values));
  if (finite.all().item<bool>()) return;
  // Held in a named tensor because the raw pointer below points into its storage and must not
  // outlive it.
  at::Tensor host = finite.cpu();
  const bool* ok = host.data_ptr<bool>();
  std::string names;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (ok[i]) continue;
    if (!names.empty()) names += ", ";
    names += comps[i].first;
  }
  raise_value("non-finite loss component(s): " + names);
}

}  // namespace

// Checks one layer's predictions against num_classes and p_max and raises with the layer's name in
// the message. It is called before any loss sees the tensors.
void check_layer(py::object self, py::object logits_obj, py::object points_obj, py::object name_obj) {
  const std::string name = arg_str(name_obj, "name");
  const at::Tensor logits = tensor_arg(logits_obj, name + ": pred_logits");
  const at::Tensor points = tensor_arg(points_obj, name + ": pred_points");
  const int64_t K = arg_int(self.attr("num_classes"), "num_classes");
  const int64_t P = arg_int(self.attr("p_max"), "p_max");
  // The number of dimensions is tested first, so size(2) is read only when that axis exists.
  if (logits.dim() != 3 || logits.size(2) != K)
    raise_value(name + ": pred_logits must be (B, N, " + std::to_string(K) + "), got " + shape_of(logits));
  if (points.dim() != 4 || points.size(2) != P || points.size(3) != 2)
    raise_value(name + ": pred_points must be (B, N, " + std::to_string(P) + ", 2), got " + shape_of(points));
  // Both tensors must describe the same batch and the same queries, since the losses index them
  // with shared positions.
  if (points.size(0) != logits.size(0) || points.size(1) != logits.size(1))
    raise_value(name + ": pred_logits " + shape_of(logits) + " and pred_points " + shape_of(points) + " disagree");
}

// Collects the components in a fixed order (final layer, auxiliary layers, heatmap, denoising),
// checks them, and only then weights and sums them. Helper methods are called through self, so
// overrides in a subclass take effect.
py::dict forward(py::object self, py::object outputs_obj, py::object targets_obj) {
  py::dict outputs = arg_dict(outputs_obj, "outputs");
  py::dict targets = arg_dict(targets_obj, "targets");
  Components comps;

  Layer final_layer = read_layer(outputs, "pred");
  self.attr("_check_layer")(final_layer.logits, final_layer.points, "pred");
  // No k is passed, so the final layer uses the default of 1 whatever one_to_many_k says. The
  // empty suffix keeps its plain key names.
  add_items(comps, as_terms(self.attr("_matched_losses")(final_layer.logits, final_layer.points, targets),
                            "_matched_losses"), "");
  add_aux_layers(self, mapping_get(outputs, "aux_outputs"), targets, comps);
  add_heatmap(outputs, targets, comps);
  py::object dn = mapping_get(outputs, "dn_outputs");
  if (!dn.is_none()) add_denoising(self, dn, targets, comps);

  const at::Device device = final_layer.logits.device();
  // Runs before the sum, because one NaN would spread to the total and hide which component caused
  // it.
  guard_finite(comps, device);

  py::dict result;
  // A zero-dimensional float32 start value on the device of the final logits.
  at::Tensor total = at::zeros({}, at::TensorOptions().dtype(at::kFloat).device(device));
  py::object weight_for = self.attr("weight_for");
  for (const auto& c : comps) {
    // The component is reported unweighted; the weight enters the total only.
    result[py::str(c.first)] = c.second;
    const double w = cfg_float(weight_for(py::str(c.first)));
    // Components of 0.5 and 0.1 with weights 2 and 5 give 1.0 + 0.5 = 1.5. Each step makes a new
    // tensor, so gradients reach every component that carries them.
    total = total + tensor_arg(c.second, c.first) * w;
  }
  result["loss_total"] = total;
  return result;
}

}  // namespace criterion
}  // namespace trazel
