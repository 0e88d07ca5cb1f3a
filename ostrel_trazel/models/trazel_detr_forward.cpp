// TrazelDETR forward pass: backbone to pyramid to decoder memory, matching
// (and denoising) queries through one decoder run, per-layer class heads.
#include "trazel_detr.h"

#include "pyclass.h"

namespace trazel {
namespace detr {

// Turns a batch of images into class logits and point coordinates for each decoder layer. Matching
// queries come first along dimension 1 and denoising queries are appended after them, so the
// counts kept in Queries are enough to cut the decoder output back into two result sets. The level
// maps, their shapes and their tokens must stay in one common order. The only state written here
// is the size table that level_wh caches on self. The query count is a plain product: 50 instances
// of 20 slots give 1000.
py::int_ num_queries(py::object self) {
  return py::int_(py::object(self.attr("num_instances")) * py::object(self.attr("p_max")));
}

namespace {

py::object slice_from(py::handle seq, int64_t start) {
  py::object s = py::reinterpret_steal<py::object>(PySlice_New(py::int_(start).ptr(), Py_None, Py_None));
  return py::reinterpret_borrow<py::object>(seq)[s];
}

py::list all_but_last(py::handle list) {
  py::list out;
  const size_t n = py::len(list);
  // Writing i + 1 < n instead of i < n - 1 keeps an empty list empty, since n is unsigned and n -
  // 1 would wrap around.
  for (size_t i = 0; i + 1 < n; ++i) out.append(py::reinterpret_borrow<py::list>(list)[i]);
  return out;
}

// (B, D, H, W) -> (B, H*W, D): token y * W + x holds position (x, y).
at::Tensor tokens(const at::Tensor& map) { return map.flatten(-2, -1).transpose(-1, -2); }

at::Tensor tensor_of(py::handle v) { return v.cast<at::Tensor>(); }

// Decoder input over all levels: shapes holds (H, W) per level, memory is (B, sum of H*W, D), and
// memory_pos stays None without a level embedding.
struct Memory {
  py::list shapes;
  at::Tensor memory;
  py::object memory_pos = py::none();
};

Memory build_memory(py::object self, py::list mem_maps) {
  Memory m;
  std::vector<at::Tensor> flat;
  for (py::handle map : mem_maps) {
    at::Tensor t = tensor_of(map);
    m.shapes.append(py::make_tuple(t.size(-2), t.size(-1)));
    flat.push_back(tokens(t));
  }
  // Levels are joined along the token axis. Maps of 20x20 and 10x10 give 500 tokens, the second
  // level starting at token 400; shapes is what allows that boundary to be recovered.
  m.memory = at::cat(flat, 1);
  py::object level_embed = self.attr("level_embed");
  if (!level_embed.is_none()) {
    at::Tensor embed = tensor_of(level_embed);
    std::vector<at::Tensor> pos;
    int64_t l = 0;
    for (py::handle map : mem_maps) {
      at::Tensor p = tensor_of(self.attr("pos2d")(map));
      // Row l of the embedding, viewed as (1, 1, D), broadcasts over batch and tokens. It tells
      // levels apart where their positions coincide, and l must advance in the same order as the
      // maps.
      pos.push_back(tokens(p) + embed.select(0, l++).view({1, 1, -1}));
    }
    m.memory_pos = py::cast(at::cat(pos, 1));
  }
  return m;
}

// The decoder's query inputs plus the bookkeeping to split its output. The defaults describe a run
// without denoising: no mask, no metadata and n_dn of zero.
struct Queries {
  at::Tensor content, pos, ref;
  int64_t n_match = 0, n_dn = 0;
  py::object attn_mask = py::none();
  py::object dn_meta = py::none();
  bool denoised = false;
};

bool denoising_runs(py::object self, py::handle targets) {
  return truth(self.attr("training")) && !targets.is_none() && !self.attr("dn").is_none() &&
         !truth(self.attr("export_mode"));
}

void add_denoising(py::handle mod, py::object self, Queries& q, py::object targets, py::object batch) {
  if (!denoising_runs(self, targets)) return;
  py::object embed = self.attr("query_embed");
  py::object pack = self.attr("dn")(targets, batch, embed.attr("pt_content").attr("weight"),
                                    embed.attr("pt_pos").attr("weight"));
  // The generator may decline by returning None; q is then left untouched and the run continues
  // with matching queries alone.
  if (pack.is_none()) return;
  std::vector<py::object> parts = unpack_exact(pack, 4);
  at::Tensor dn_content = tensor_of(parts[0]);
  // Concatenation promotes mixed dtypes, so a float32 part would turn half-precision queries into
  // float32. Casting to the matching part's type prevents that, while reference points are joined
  // through f32.
  q.content = at::cat({q.content, dn_content.to(q.content.scalar_type())}, 1);
  q.pos = at::cat({q.pos, tensor_of(parts[1]).to(q.pos.scalar_type())}, 1);
  q.ref = at::cat({f32(q.ref), f32(tensor_of(parts[2]))}, 1);
  q.n_dn = dn_content.size(1);
  q.dn_meta = parts[3];
  py::object groups = q.dn_meta[py::str("num_groups")];
  // Converts the group size to point queries, the unit of n_match and n_dn: 8 per group with 20
  // slots is 160.
  py::object per_group = py::object(q.dn_meta[py::str("dn_per_group")]) * py::object(self.attr("p_max"));
  q.attn_mask = mod.attr("build_dn_attn_mask")(q.n_match, q.n_dn, groups, per_group,
                                               py::arg("device") = py::cast(q.content).attr("device"));
  q.denoised = true;
}

py::dict layer_dict(py::handle layer) { return py::reinterpret_borrow<py::dict>(layer); }

}  // namespace

py::dict forward(py::handle mod, py::object self, py::object images, py::object targets) {
  py::object tg = arg_dict_or_none(targets, "targets");
  py::object num_levels = self.attr("num_levels");
  const int64_t L = cfg_int(num_levels);
  // Guards the slice below: with L = 0, -L would select the whole pyramid, and L = -1 would select
  // everything after the first map.
  if (L < 1) raise_value("num_levels must be at least 1, got " + py::str(num_levels).cast<std::string>());

  py::object batch = py::reinterpret_borrow<py::object>(images.attr("shape"))[py::int_(0)];
  py::object x = self.attr("normalizer")(images);
  py::object feats = self.attr("backbone")(x);
  py::object fpn = self.attr("neck")(feats);

  py::list mem_maps = cfg_list(slice_from(fpn, -L));
  py::object coarse = self.attr("coarse_encoder");
  if (!coarse.is_none()) {
    py::object last = mem_maps[py::len(mem_maps) - 1];
    // The coarse encoder replaces just the last map. The slice of a list is a new list, so fpn
    // keeps its own entries for the heatmap head.
    mem_maps[py::len(mem_maps) - 1] = coarse(last, self.attr("pos2d")(last));
  }
  Memory mem = build_memory(self, mem_maps);

  std::vector<py::object> qs = unpack_exact(self.attr("query_embed")(batch), 3);
  Queries q;
  q.content = tensor_of(qs[0]);
  q.pos = tensor_of(qs[1]);
  q.ref = tensor_of(qs[2]);
  py::object level_wh = self.attr("_level_wh")(mem.shapes, q.ref);
  // Must be read before add_denoising lengthens q.content, as it marks where the matching queries
  // end.
  q.n_match = q.content.size(1);
  add_denoising(mod, self, q, tg, batch);

  std::vector<py::object> out = unpack_exact(
      self.attr("decoder")(q.content, q.pos, q.ref, mem.memory, mem.shapes, level_wh,
                           py::arg("memory_pos") = mem.memory_pos, py::arg("attn_mask") = q.attn_mask),
      2);
  py::object split = self.attr("_split_outputs");
  py::list main = split(out[0], out[1], 0, q.n_match);

  const bool export_mode = truth(self.attr("export_mode"));
  py::dict result;
  py::dict last = layer_dict(main[py::int_(-1)]);
  result["pred_logits"] = last["pred_logits"];
  result["pred_points"] = last["pred_points"];
  result["aux_outputs"] = export_mode ? py::list() : all_but_last(main);
  py::object heatmap_head = self.attr("heatmap_head");
  // This key exists only when a heatmap is computed, whereas dn_outputs is always present and may
  // be None.
  if (!heatmap_head.is_none() && !export_mode) result["heatmap_logits"] = heatmap_head(fpn[py::int_(0)]);
  result["dn_outputs"] = py::none();
  if (q.denoised) {
    // Takes the appended range: with 1000 matching and 320 denoising queries, this is 1000 up to
    // but excluding 1320.
    py::list dn_out = split(out[0], out[1], q.n_match, q.n_match + q.n_dn);
    py::dict dn_last = layer_dict(dn_out[py::int_(-1)]);
    py::dict dn;
    dn["pred_logits"] = dn_last["pred_logits"];
    dn["pred_points"] = dn_last["pred_points"];
    dn["aux_outputs"] = all_but_last(dn_out);
    dn["dn_meta"] = q.dn_meta;
    result["dn_outputs"] = dn;
  }
  return result;
}

py::list split_outputs(py::object self, py::object hs_list, py::object pts_list, py::object start,
                       py::object stop) {
  py::list hs = arg_list(hs_list, "hs_list");
  py::list pts = arg_list(pts_list, "pts_list");
  const int64_t begin = arg_int(start, "start"), end = arg_int(stop, "stop");
  if (py::len(hs) != py::len(pts))
    raise_value("hs_list and pts_list differ in length: " + std::to_string(py::len(hs)) + " and " +
                std::to_string(py::len(pts)));
  const int64_t p_max = cfg_int(self.attr("p_max"));
  py::object heads = self.attr("class_heads");
  py::list outputs;
  for (size_t i = 0; i < py::len(hs); ++i) {
    at::Tensor h = tensor_of(hs[i]).slice(1, begin, end);
    at::Tensor p = tensor_of(pts[i]).slice(1, begin, end);
    const int64_t batch = h.size(0);
    py::dict layer;
    layer["pred_logits"] = heads[py::int_(py::len(outputs))](h);
    // Groups point queries into instances, so the range length must be a multiple of p_max: 1000
    // queries with 20 slots become 50 instances of 20 (x, y) pairs.
    layer["pred_points"] = f32(p).view({batch, -1, p_max, 2});
    outputs.append(layer);
  }
  return outputs;
}

namespace {

int64_t size_value(py::handle v) {
  // The exact check excludes subclasses, so True, for example, takes the arg_int path.
  if (PyLong_CheckExact(v.ptr())) return clamp_int64(v);
  return arg_int(v, "shapes entry value");
}

}  // namespace

py::object level_wh(py::object self, py::object shapes, const at::Tensor& ref) {
  // The entries are read from this snapshot: an entry's __index__ may change
  // the caller's list, and the cache key must match the rows it keys.
  py::tuple key = tuple_snapshot(arg_list(shapes, "shapes"));
  py::object cache = self.attr("_level_cache");
  if (!cache.is_none()) {
    // Item access as on any pair: a cache replaced by something else fails
    // with the host's own indexing error.
    py::object cached_key = cache[py::int_(0)];
    // An error gives -1, which counts as no match here; the next line then raises the pending
    // exception.
    const bool same_key = PyObject_RichCompareBool(cached_key.ptr(), key.ptr(), Py_EQ) == 1;
    if (PyErr_Occurred()) raise_pending();
    if (same_key) {
      py::object table = cache[py::int_(1)];
      // Equal shapes are not enough: after a move to another device the cached table is still on
      // the old one and is rebuilt.
      if (tensor_of(table).device() == ref.device()) return table;
    }
  }
  std::vector<float> rows;
  for (py::handle entry : key) {
    py::tuple hw = arg_tuple(entry, "shapes entry");
    std::vector<py::object> v = unpack_exact(hw, 2);
    const int64_t h = size_value(v[0]), w = size_value(v[1]);
    // Order is swapped from (H, W) to (w, h): a level of height 20 and width 30 becomes the row
    // 30, 20.
    rows.push_back(static_cast<float>(static_cast<double>(w)));
    rows.push_back(static_cast<float>(static_cast<double>(h)));
  }
  const int64_t n = static_cast<int64_t>(rows.size() / 2);
  at::Tensor table = at::tensor(rows, at::TensorOptions().dtype(at::kFloat)).view({n, 2}).to(ref.device());
  // Holds one entry, so inputs that alternate between two sizes rebuild the table on each change.
  self.attr("_level_cache") = py::make_tuple(key, table);
  return self.attr("_level_cache")[py::int_(1)];
}

}  // namespace detr
}  // namespace trazel
