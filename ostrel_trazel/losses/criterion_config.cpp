// Loss configuration over the package defaults, construction of the
// criterion, and the weights table with its derived auxiliary-layer weights.
#include "criterion_parts.h"

namespace trazel {
namespace criterion {

namespace {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// The override of the matcher sub-map laid over the defaults' sub-map.
py::object merged_matcher(py::object resolved, py::handle override_value) {
  py::object dict_type = builtin("dict");
  // A falsy override such as None or an empty dict leaves the default matcher settings unchanged.
  py::object over = truth(override_value) ? dict_type(override_value) : py::dict();
  // A fresh dict is filled, so overriding one key keeps the others: {"points": 1} over defaults
  // with cls and points replaces points alone.
  py::object merged = dict_type(resolved[py::str("matcher")]);
  merged.attr("update")(over);
  return merged;
}

// float(cfg[key]) / int(cfg[key]): a missing key is a KeyError naming it.
py::float_ cfg_float_at(py::handle cfg, const char* key) { return py::float_(cfg_float(item(cfg, key))); }

// Fills the complete table before attaching it to self: the final layer's terms under their plain
// names, the heatmap terms, then the scaled auxiliary and denoising terms.
void add_table_weights(py::object self, py::dict cfg, py::dict base, double aux_weight, double dn_weight,
                       int64_t num_aux) {
  py::dict weights;
  for (auto kv : base) weights[kv.first] = kv.second;
  weights["loss_hm_bce"] = cfg_float_at(cfg, "heatmap_bce");
  weights["loss_hm_dice"] = cfg_float_at(cfg, "heatmap_dice");
  // Two auxiliary layers give keys ending in _l0 and _l1, the same suffixes forward appends to its
  // components. A base weight of 2.0 with aux_weight 0.5 gives 1.0 on each.
  for (int64_t i = 0; i < num_aux; ++i) {
    const std::string suffix = "_l" + std::to_string(i);
    for (int t = 0; t < kNumTerms; ++t)
      weights[py::str(std::string(kLayerKeys[t]) + suffix)] =
          py::float_(base[kLayerKeys[t]].cast<double>() * aux_weight);
  }
  // Denoising keys carry no layer suffix because add_denoising sums the layers under one key; they
  // scale the base weight and do not involve aux_weight.
  for (int t = 0; t < kNumTerms; ++t)
    weights[kDnKeys[t]] = py::float_(base[kLayerKeys[t]].cast<double>() * dn_weight);
  self.attr("weights") = weights;
}

}  // namespace

// Overrides replace a default value whole, except for the matcher map, which is merged key by key.
// The deep copy keeps the package defaults unchanged when the result is edited.
py::object resolve_loss_cfg(py::object cfg_loss) {
  py::object overrides = arg_dict_or_none(cfg_loss, "cfg_loss");
  py::object resolved = global("deepcopy")(item(global("DEFAULTS"), "loss"));
  if (!overrides.is_none()) {
    for (auto kv : py::reinterpret_borrow<py::dict>(overrides)) {
      py::object key = py::reinterpret_borrow<py::object>(kv.first);
      // The type is tested first because the comparison requires a str; keys of other types are
      // simply copied over.
      bool is_matcher = PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "matcher") == 0;
      resolved[key] = is_matcher ? merged_matcher(resolved, kv.second)
                                 : py::reinterpret_borrow<py::object>(kv.second);
    }
  }
  // init reinterprets the result as a dict without a further check, so the type has to be settled
  // here.
  if (!PyDict_CheckExact(resolved.ptr()))
    raise_type("DEFAULTS['loss'] must be a dict, got " + type_name(resolved));
  return resolved;
}

void init(py::object self, py::object labelspace, py::object cfg_loss, py::object num_decoder_layers) {
  // Only the check matters here: a wrong argument is refused before self has been touched.
  arg_dict_or_none(cfg_loss, "cfg_loss");
  const int64_t num_layers = arg_int(num_decoder_layers, "num_decoder_layers");

  // nn.Module must be initialised before submodules can be assigned to it, so this precedes all
  // attribute assignments.
  nn_module_init(self);
  py::dict cfg = py::reinterpret_borrow<py::dict>(resolve_loss_cfg(cfg_loss));
  self.attr("cfg") = cfg;
  self.attr("num_classes") = cfg_pyint(labelspace.attr("num_classes"));
  self.attr("p_max") = cfg_pyint(labelspace.attr("p_max"));

  py::float_ focal_alpha = cfg_float_at(cfg, "focal_alpha");
  self.attr("focal_alpha") = focal_alpha;
  py::float_ focal_gamma = cfg_float_at(cfg, "focal_gamma");
  self.attr("focal_gamma") = focal_gamma;
  const double aux_weight = cfg_float(item(cfg, "aux_weight"));
  self.attr("aux_weight") = py::float_(aux_weight);
  const double dn_weight = cfg_float(item(cfg, "dn_weight"));
  self.attr("dn_weight") = py::float_(dn_weight);

  py::int_ k(0);
  if (cfg.contains("one_to_many_k")) k = cfg_pyint(cfg["one_to_many_k"]);
  // Negative values, like a missing key, are stored as 0, which forward treats the same as 1.
  if (clamp_int64(k) < 0) k = py::int_(0);
  self.attr("one_to_many_k") = k;

  // The final layer is not auxiliary: 6 layers give 5 auxiliary ones, and 1 or fewer give none.
  const int64_t num_aux = num_layers > 1 ? num_layers - 1 : 0;
  self.attr("num_aux") = py::int_(num_aux);

  py::object matcher_cfg = item(cfg, "matcher");
  py::float_ cost_class = cfg_float_at(matcher_cfg, "cls");
  py::float_ cost_point = cfg_float_at(matcher_cfg, "points");
  // The matcher has its own class and point costs but shares the focal parameters with the
  // classification loss.
  self.attr("matcher") = global("PolylineHungarianMatcher")(
      py::arg("cost_class") = cost_class, py::arg("cost_point") = cost_point, py::arg("focal_alpha") = focal_alpha,
      py::arg("focal_gamma") = focal_gamma);

  py::dict base;
  for (int t = 0; t < kNumTerms; ++t) base[kLayerKeys[t]] = cfg_float_at(cfg, kCfgKeys[t]);
  // Kept apart from the full table because weight_for derives the weights of further auxiliary
  // layers from it.
  self.attr("base_weights") = base;
  add_table_weights(self, cfg, base, aux_weight, dn_weight, num_aux);
}

// Answers from the table first. A suffixed key that is not there, such as one for a layer beyond
// num_aux, is derived from its base term and stored.
py::object weight_for(py::object self, py::object key) {
  if (!PyUnicode_CheckExact(key.ptr())) raise_kind("key", "a str", key);
  py::object weights = self.attr("weights");
  if (PySequence_Contains(weights.ptr(), key.ptr()) == 1) return weights[key];
  // The containment test returns -1 on failure, which would otherwise pass for an absent key.
  if (PyErr_Occurred()) raise_pending();

  // Split on the text itself: any key works, also one that is no valid UTF-8.
  py::tuple parts = key.attr("rpartition")("_l");
  if (truth(parts[1])) {
    py::object base_weights = self.attr("base_weights");
    py::object base = parts[0];
    int has_base = PySequence_Contains(base_weights.ptr(), base.ptr());
    if (has_base < 0) raise_pending();
    if (has_base == 1) {
      py::object w = py::object(base_weights[base]) * py::object(self.attr("aux_weight"));
      // Stored in the table, so the next request for this key returns at the first lookup.
      weights[key] = w;
      return w;
    }
  }
  raise_key("no weight for loss key " + repr_of(key));
}

}  // namespace criterion
}  // namespace trazel
