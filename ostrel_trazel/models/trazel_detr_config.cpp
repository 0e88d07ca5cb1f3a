// TrazelDETR construction: the model section's key checks, then every
// attribute, buffer and block in registration order (which fixes the
// state_dict keys and the parameter order that saved weights rely on).
#include "trazel_detr.h"

#include "pyclass.h"

namespace trazel {
namespace detr {

// Checks the model configuration and builds the detector from it. init copies the given dict and
// rejects unknown or missing keys before it converts any value, then stores the basic settings on
// self, where several of the later builders read them back. Two size checks sit between the steps:
// the slot count is compared with the label space before the tables are registered, and the level
// count is compared with the backbone once its channels are known. Optional blocks that are
// switched off are stored as None, which the forward pass tests for.
const std::vector<const char*> MODEL_KEY_NAMES = {
    "name",        "backbone",          "pretrained",       "out_indices", "grad_checkpointing",
    "freeze_bn",   "frozen_stages",     "d_model",          "nhead",       "dim_feedforward",
    "dropout",     "num_levels",        "coarse_self_attn_layers",         "decoder_layers",
    "cross_attn",  "deformable_points", "num_instances",    "p_max",       "iterative_refine",
    "aux_heatmap", "heatmap_sigma",     "denoising"};
const std::vector<const char*> DN_KEY_NAMES = {"enabled",       "label_noise",  "point_noise",
                                               "neg_scale",     "max_instances", "max_groups"};

namespace {

// `key in names` as the host tests it: equality, so any key (text that
// cannot be encoded, numbers) is compared without conversion.
bool equals_text(py::handle value, const char* text) {
  // The comparison gives -1 with a Python exception pending when a key's own __eq__ raises.
  // Without the check below, r != 0 would report that failure as a match.
  int r = PyObject_RichCompareBool(py::str(text).ptr(), value.ptr(), Py_EQ);
  if (r < 0) raise_pending();
  return r != 0;
}

bool is_one_of(py::handle key, const std::vector<const char*>& names) {
  for (const char* n : names)
    if (equals_text(key, n)) return true;
  return false;
}

// Keys written as the host writes a sorted list: ['alpha', 'zeta'].
void raise_if_any(py::list keys, const char* prefix) {
  // The empty list is the passing case. Sorting uses Python's ordering, so keys of mixed types
  // such as 3 and 'x' raise a TypeError from sort before the message is built.
  if (py::len(keys) == 0) return;
  keys.attr("sort")();
  raise_value(std::string(prefix) + repr_of(keys));
}

void check_unknown(py::dict section, const std::vector<const char*>& names, const char* prefix) {
  py::list unknown;
  // The whole section is scanned before raising, so one error names every unknown key at once.
  for (auto kv : section)
    if (!is_one_of(kv.first, names)) unknown.append(kv.first);
  raise_if_any(unknown, prefix);
}

void check_missing(py::dict section) {
  py::list missing;
  for (const char* k : MODEL_KEY_NAMES) {
    const std::string key = k;
    // These two may be absent: init does not read name, and it gives heatmap_sigma a default of
    // 2.0.
    if (key == "name" || key == "heatmap_sigma") continue;
    // Tests presence alone, so a key set to None passes. p_max relies on this, since None has a
    // meaning of its own there.
    if (!section.contains(k)) missing.append(py::str(k));
  }
  raise_if_any(missing, "model config is missing keys: ");
}

// The denoising sub-map as a new dict; a false value stands for {}.
py::dict denoising_map(py::dict section) {
  py::object value = item(section, "denoising");
  if (!truth(value)) return py::dict();
  // Python's dict constructor accepts mappings and iterables of pairs, and its result is a shallow
  // copy, separate from the caller's sub-map.
  return py::dict(import_attr("builtins", "dict")(value));
}

bool less_than(py::handle a, py::handle b) {
  // Comparing as Python objects keeps integers beyond 64 bits exact; a failed comparison is
  // raised, not taken as true.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) raise_pending();
  return r != 0;
}

// A fresh host copy as a tensor: the buffer never shares memory with the
// label space's own tables (load_state_dict writes into buffers in place).
py::object table_tensor(py::handle table, const char* dtype) {
  py::object np = py::module_::import("numpy");
  py::object torch = py::module_::import("torch");
  // asarray hands back the same array when it is given one, and as_tensor shares memory when the
  // dtype already fits, so this copy is the step that separates the buffer from the table.
  py::object array = np.attr("asarray")(table).attr("copy")();
  return torch.attr("as_tensor")(array, py::arg("dtype") = torch.attr(dtype));
}

// Step 8: the detector's slot count, never below the label space's.
py::object resolve_p_max(py::dict cfg, py::handle labelspace) {
  py::object value = item(cfg, "p_max");
  // None adopts the label space's count. With a label space of 20 slots, None gives 20, 32 stays
  // 32, and 16 raises below.
  py::object resolved = value.is_none() ? py::object(labelspace.attr("p_max")) : py::object(cfg_pyint(value));
  if (less_than(resolved, labelspace.attr("p_max")))
    raise_value("model.p_max=" + py::str(resolved).cast<std::string>() +
                " is smaller than the labelspace p_max=" + py::str(labelspace.attr("p_max")).cast<std::string>());
  return resolved;
}

void register_tables(py::object self, py::handle labelspace, py::handle p_max) {
  py::object torch = py::module_::import("torch");
  py::object n_points = table_tensor(labelspace.attr("n_points_table"), "long");
  py::object mask = table_tensor(labelspace.attr("valid_slot_mask"), "bool");
  py::object cols = py::reinterpret_borrow<py::object>(mask.attr("shape"))[py::int_(1)];
  // The mask needs a column for each detector slot. A (5, 20) mask with p_max 32 gets a (5, 12)
  // block of False appended and becomes (5, 32), which marks the extra slots invalid in every row.
  if (less_than(cols, p_max)) {
    py::object rows = py::reinterpret_borrow<py::object>(mask.attr("shape"))[py::int_(0)];
    py::object pad = torch.attr("zeros")(py::make_tuple(rows, py::reinterpret_borrow<py::object>(p_max) - cols), py::arg("dtype") = torch.attr("bool"));
    py::list parts;
    parts.append(mask);
    parts.append(pad);
    mask = torch.attr("cat")(parts, py::arg("dim") = 1);
  }
  // Persistent buffers are part of the state_dict, so the mask width is too: weights saved under a
  // different p_max can fail to load on a shape mismatch.
  self.attr("register_buffer")("n_points_table", n_points, py::arg("persistent") = true);
  self.attr("register_buffer")("valid_slot_mask", mask, py::arg("persistent") = true);
}

py::object build_backbone(py::handle mod, py::dict cfg) {
  // All values are converted before the constructor call, so a badly typed setting fails before a
  // backbone is built.
  py::str name = cfg_str(item(cfg, "backbone"));
  py::bool_ pretrained(truth(item(cfg, "pretrained")));
  py::list out_indices = cfg_list(item(cfg, "out_indices"));
  py::bool_ checkpointing(truth(item(cfg, "grad_checkpointing")));
  py::bool_ freeze_bn(truth(item(cfg, "freeze_bn")));
  py::int_ frozen = cfg_pyint(item(cfg, "frozen_stages"));
  return mod.attr("TimmBackbone")(name, py::arg("pretrained") = pretrained, py::arg("out_indices") = out_indices,
                                  py::arg("grad_checkpointing") = checkpointing, py::arg("freeze_bn") = freeze_bn,
                                  py::arg("frozen_stages") = frozen);
}

void check_levels(py::object self, py::handle channels) {
  py::object num_levels = self.attr("num_levels");
  py::int_ available(py::len(channels));
  // forward slices the last num_levels maps, and a Python slice that asks for too many returns
  // fewer without an error. The check therefore belongs here: 4 levels with 3 channels raises,
  // while 3 with 3 passes.
  if (less_than(available, num_levels))
    raise_value("num_levels=" + py::str(num_levels).cast<std::string>() + " exceeds the " +
                py::str(available).cast<std::string>() + " backbone levels");
}

void build_coarse_encoder(py::handle mod, py::object self, py::dict cfg, py::handle d_model, py::handle nhead) {
  py::int_ layers = cfg_pyint(item(cfg, "coarse_self_attn_layers"));
  // Zero or a negative count means no encoder. The attribute is still set, because forward reads
  // it and skips the step when it is None.
  if (!less_than(py::int_(0), layers)) {
    self.attr("coarse_encoder") = py::none();
    return;
  }
  py::int_ ffn = cfg_pyint(item(cfg, "dim_feedforward"));
  py::float_ dropout(cfg_float(item(cfg, "dropout")));
  self.attr("coarse_encoder") = mod.attr("CoarseContextEncoder")(layers, d_model, nhead, ffn, dropout);
}

void build_level_embed(py::object self, py::handle d_model) {
  py::object torch = py::module_::import("torch");
  // Dense attention gets one learnt vector of width d_model per level, which build_memory adds to
  // the position tokens. For other modes the None stored here leaves memory_pos as None too.
  if (equals_text(self.attr("cross_attn"), "dense")) {
    py::object zeros = torch.attr("zeros")(self.attr("num_levels"), d_model);
    self.attr("level_embed") = torch.attr("nn").attr("Parameter")(zeros);
  } else {
    self.attr("level_embed") = py::none();
  }
  // The zeros only set the shape; the values are drawn here, in place. This advances PyTorch's
  // global random generator, so moving the call changes the initial weights of blocks built after
  // it under a fixed seed.
  if (!self.attr("level_embed").is_none()) torch.attr("nn").attr("init").attr("normal_")(self.attr("level_embed"));
}

void build_decoder(py::handle mod, py::object self, py::dict cfg, py::handle d_model, py::handle nhead) {
  py::object layers = self.attr("decoder_layers");
  py::int_ ffn = cfg_pyint(item(cfg, "dim_feedforward"));
  py::float_ dropout(cfg_float(item(cfg, "dropout")));
  py::object levels = self.attr("num_levels");
  py::int_ points = cfg_pyint(item(cfg, "deformable_points"));
  py::object cross = self.attr("cross_attn");
  py::bool_ refine(truth(item(cfg, "iterative_refine")));
  self.attr("decoder") = mod.attr("TrazelDecoder")(
      py::arg("num_layers") = layers, py::arg("d_model") = d_model, py::arg("n_heads") = nhead,
      py::arg("d_ffn") = ffn, py::arg("dropout") = dropout, py::arg("n_levels") = levels,
      py::arg("n_points") = points, py::arg("cross_attn") = cross, py::arg("iterative_refine") = refine);
}

void build_class_heads(py::handle mod, py::object self, py::handle d_model, py::handle p_max) {
  py::list heads;
  const int64_t n = cfg_int(self.attr("decoder_layers"));
  // A separate head is made for each decoder layer. split_outputs picks heads by layer position,
  // so this count must cover the number of layer outputs the decoder returns.
  for (int64_t i = 0; i < n; ++i) heads.append(mod.attr("ClassHead")(d_model, self.attr("num_classes"), p_max));
  self.attr("class_heads") = import_attr("torch.nn", "ModuleList")(heads);
}

void build_denoising(py::handle mod, py::object self, py::dict dn, py::handle d_model, py::handle p_max) {
  // Set before the early return, so that the attribute exists for forward to test even when
  // denoising is disabled.
  self.attr("dn") = py::none();
  if (!truth(mapping_get(dn, "enabled", py::bool_(false)))) return;
  // The noise settings are converted only once denoising is enabled; in a disabled map their keys
  // are checked but their values are not.
  py::float_ label_noise(cfg_float(mapping_get(dn, "label_noise", py::float_(0.2))));
  py::float_ point_noise(cfg_float(mapping_get(dn, "point_noise", py::float_(0.03))));
  py::float_ neg_scale(cfg_float(mapping_get(dn, "neg_scale", py::float_(2.0))));
  py::int_ max_instances = cfg_pyint(mapping_get(dn, "max_instances", py::int_(40)));
  py::int_ max_groups = cfg_pyint(mapping_get(dn, "max_groups", py::int_(5)));
  self.attr("dn") = mod.attr("DNQueryGenerator")(
      self.attr("num_classes"), p_max, d_model, py::arg("label_noise") = label_noise,
      py::arg("point_noise") = point_noise, py::arg("neg_scale") = neg_scale,
      py::arg("max_instances") = max_instances, py::arg("max_groups") = max_groups);
}

}  // namespace

void init(py::handle mod, py::object self, py::object labelspace, py::object cfg_model) {
  py::dict given = arg_dict(cfg_model, "cfg_model");
  // PyTorch refuses to assign submodules or parameters until the base class is initialised, so
  // this precedes all attribute writes.
  nn_module_init(self);
  // The copy fixes which keys are checked and later read, even if the caller's dict changes. It is
  // shallow: nested values are still shared.
  py::dict cfg = py::reinterpret_steal<py::dict>(PyDict_Copy(given.ptr()));
  if (!cfg) raise_pending();
  check_unknown(cfg, MODEL_KEY_NAMES, "unknown model config keys: ");
  // Must run before denoising_map and the lookups below, which take the required keys as present.
  check_missing(cfg);
  py::dict dn = denoising_map(cfg);
  check_unknown(dn, DN_KEY_NAMES, "unknown model.denoising keys: ");

  self.attr("labelspace") = labelspace;
  self.attr("num_classes") = labelspace.attr("num_classes");
  py::int_ d_model = cfg_pyint(item(cfg, "d_model"));
  py::int_ nhead = cfg_pyint(item(cfg, "nhead"));
  self.attr("d_model") = d_model;
  // Resolved early because the mask, query embedding, class heads and denoising generator are all
  // sized by it.
  py::object p_max = resolve_p_max(cfg, labelspace);
  self.attr("p_max") = p_max;
  self.attr("num_instances") = cfg_pyint(item(cfg, "num_instances"));
  self.attr("num_levels") = cfg_pyint(item(cfg, "num_levels"));
  self.attr("cross_attn") = cfg_str(item(cfg, "cross_attn"));
  self.attr("decoder_layers") = cfg_pyint(item(cfg, "decoder_layers"));
  self.attr("heatmap_sigma") = py::float_(cfg_float(mapping_get(cfg, "heatmap_sigma", py::float_(2.0))));
  // While this is true, forward skips denoising, the intermediate layer outputs and the heatmap.
  self.attr("export_mode") = py::bool_(false);
  register_tables(self, labelspace, p_max);

  self.attr("normalizer") = mod.attr("ImageNormalizer")();
  self.attr("backbone") = build_backbone(mod, cfg);
  py::object channels = self.attr("backbone").attr("channels");
  check_levels(self, channels);
  // The neck gives one output per backbone channel entry, not per num_levels. forward uses the
  // last num_levels outputs for the decoder, yet feeds the first output to the heatmap head.
  self.attr("neck") = mod.attr("LightFPN")(channels, d_model, py::arg("num_outs") = py::int_(py::len(channels)));
  // Integer halving: a d_model of 256 passes 128. The resulting maps must fit d_model channels,
  // because build_memory adds level vectors of that width to them.
  self.attr("pos2d") = mod.attr("SinePositionEmbedding2D")(py::arg("num_pos_feats") = d_model.attr("__floordiv__")(2),
                                                           py::arg("normalize") = true);
  build_coarse_encoder(mod, self, cfg, d_model, nhead);
  build_level_embed(self, d_model);
  self.attr("query_embed") = mod.attr("HierarchicalQueryEmbed")(self.attr("num_instances"), p_max, d_model);
  build_decoder(mod, self, cfg, d_model, nhead);
  build_class_heads(mod, self, d_model, p_max);
  if (truth(item(cfg, "aux_heatmap")))
    self.attr("heatmap_head") = mod.attr("LineHeatmapHead")(d_model, 128, self.attr("num_classes"));
  else
    self.attr("heatmap_head") = py::none();
  build_denoising(mod, self, dn, d_model, p_max);
  // None means that no size table has been made yet. level_wh later stores a plain tuple here,
  // which PyTorch does not move when the module changes device.
  self.attr("_level_cache") = py::none();
}

}  // namespace detr
}  // namespace trazel
