// The batch entries: one host copy of the outputs, one probability pass for
// the whole batch, then the per-image decoder over views of the batch arrays;
// the dataset flavour also converts each item's ground truth.
#include <optional>
#include <string>
#include <vector>

#include "arrays.h"
#include "postprocess.h"
#include "pyargs.h"

namespace trazel {
namespace post {

namespace {

// The batch's probabilities and vertex slots, converted and shape-checked.
struct Batch {
  // Owns the probabilities that image() points into, so the Batch must outlive each ImageInputs
  // taken from it.
  py::array_t<double> prob;  // (B, N, K)
  F32Array points;           // (B, N, P, 2)
  int64_t b = 0, n = 0, k = 0, p = 0;

  // Builds a view of image i without copying. With N = 100, K = 3 and P = 20, image 1 starts 300
  // values into prob and 4000 into points. The index is not checked, so callers keep it in [0, b).
  ImageInputs image(int64_t i) const {
    ImageInputs im;
    im.n = n;
    im.k = k;
    im.p = p;
    im.prob = prob.data() + i * n * k;
    // Only the float32 pointer is set. pts64 stays null, which marks the vertex type in use.
    im.pts32 = points.data() + i * n * p * 2;
    return im;
  }
};

Batch read_batch(py::handle outputs) {
  py::object logits = to_numpy(item(outputs, "pred_logits"));
  py::object points = to_numpy(item(outputs, "pred_points"));
  py::array l = logits, pts = points;
  // The dimension counts come first so that the shape lookups after them are valid. Both arrays
  // must agree on B and N, since image() applies the same i and n to each.
  if (l.ndim() != 3 || pts.ndim() != 4 || l.shape(0) != pts.shape(0) || l.shape(1) != pts.shape(1) ||
      pts.shape(3) != 2)
    raise_value("outputs must be pred_logits (B, N, K) and pred_points (B, N, P, 2); got " +
                shape_str(shape_of(l)) + " and " + shape_str(shape_of(pts)));
  Batch batch;
  batch.b = l.shape(0);
  batch.n = l.shape(1);
  batch.k = l.shape(2);
  batch.p = pts.shape(2);
  // F32Array forces a C-ordered layout, copying if needed. The raw offsets in image() would read
  // the wrong values from a strided array.
  batch.points = F32Array(pts);
  // The logistic function runs once over the whole batch, and the images then share the result.
  batch.prob = sigmoid_f32(F32Array(l));
  return batch;
}

py::object vertex_table(py::handle labelspace) {
  return py::module_::import("numpy").attr("asarray")(labelspace.attr("n_points_table"));
}

// The first two entries of frame_wh as ints (fractions truncated).
py::tuple frame_pair(py::handle frame_wh) {
  // Borrows the reference without a type check, so the caller must have made sure it is a tuple,
  // as postprocess does with arg_tuple.
  py::tuple t = py::reinterpret_borrow<py::tuple>(frame_wh);
  // Each size check sits just before its own entry is read, so a bad first entry is reported ahead
  // of a missing second. Entries past the second are ignored.
  if (t.size() < 1) raise_index("tuple index out of range");
  py::int_ w = arg_pyint(t[0], "frame_wh[0]");
  if (t.size() < 2) raise_index("tuple index out of range");
  py::int_ h = arg_pyint(t[1], "frame_wh[1]");
  return py::make_tuple(w, h);
}

// W, H = frame_size; (int(W), int(H)).
py::tuple frame_from_meta(py::handle frame_size) {
  // Demands exactly two values, whereas frame_pair ignores extras.
  std::vector<py::object> wh = unpack_exact(frame_size, 2);
  return py::make_tuple(cfg_pyint(wh[0]), cfg_pyint(wh[1]));
}

// One ground-truth item as a GTEntry: category_id, points, iscrowd.
py::dict gt_entry(py::handle gt_item) {
  py::object cid, pts, crowd;
  // Accepts a dict or an object with attributes of the same names. In both forms category_id and
  // points are required and iscrowd defaults to 0.
  if (PyDict_Check(gt_item.ptr())) {
    cid = item(gt_item, "category_id");
    pts = item(gt_item, "points");
    crowd = gt_item.attr("get")("iscrowd", 0);
  } else {
    cid = gt_item.attr("category_id");
    pts = gt_item.attr("points");
    crowd = attr_or(gt_item, "iscrowd");
    // An empty handle means the attribute is absent, and it must be replaced before the truth test
    // below.
    if (!crowd) crowd = py::int_(0);
  }
  py::dict d;
  d["category_id"] = cfg_pyint(cid);
  d["points"] = from_line(to_line(pts));
  d["iscrowd"] = py::bool_(truth(crowd));
  return d;
}

}  // namespace

py::list postprocess(py::object outputs, py::object labelspace, py::object frame_wh, py::object to_image_px,
                     py::object score_thresh, py::object max_det, py::object nms_chamfer_px,
                     py::object straighten_2pt, py::object resample_all_to_pmax) {
  // Settings are converted and containers checked before read_batch, so a wrong argument fails
  // before the tensors are copied to the host.
  DecodeSettings s;
  s.score_thresh = arg_float(score_thresh, "score_thresh");
  s.nms_px = arg_float(nms_chamfer_px, "nms_chamfer_px");
  s.straighten_2pt = truth(straighten_2pt);
  s.all_pmax = truth(resample_all_to_pmax);
  arg_dict(outputs, "outputs");
  arg_tuple(frame_wh, "frame_wh");
  if (!to_image_px.is_none() && !PyList_CheckExact(to_image_px.ptr()))
    raise_kind("to_image_px", "a list or None", to_image_px);
  read_max_det(max_det, s);

  Batch batch = read_batch(outputs);
  // The snapshot fixes the entries, so the length checked next still holds in the loop even if
  // decoding runs Python code that changes the caller's list.
  py::object affines = to_image_px.is_none() ? py::object(py::none()) : tuple_snapshot(to_image_px);
  if (!affines.is_none() && static_cast<int64_t>(py::len(affines)) != batch.b)
    raise_value("to_image_px has " + std::to_string(py::len(affines)) + " entries for a batch of " +
                std::to_string(batch.b));
  py::object table = vertex_table(labelspace);
  py::tuple frame = frame_pair(frame_wh);

  py::list out;
  for (int64_t i = 0; i < batch.b; ++i) {
    // Without a list each image gets None. With one, single entries are passed on as they are.
    py::object affine = affines.is_none() ? py::object(py::none()) : py::object(affines[py::int_(i)]);
    out.append(decode_image(batch.image(i), table, frame, affine, s));
  }
  return out;
}

py::object gt_from_meta(py::object meta) {
  arg_dict(meta, "meta");
  py::object gt = mapping_get(meta, "gt");
  // An absent or None gt gives None, while an empty gt gives an empty list. postprocess_batch
  // relies on that difference.
  if (gt.is_none()) return py::none();
  py::list out;
  for (py::handle g : gt) out.append(gt_entry(g));
  return out;
}

py::tuple postprocess_batch(py::object outputs, py::object metas, py::object labelspace, py::object eval_cfg,
                            py::object resample_all_to_pmax) {
  const bool all_pmax = truth(resample_all_to_pmax);
  arg_dict(outputs, "outputs");
  arg_list(metas, "metas");
  arg_dict_or_none(eval_cfg, "eval_cfg");
  // A shallow copy, so Python code run while the outputs are read cannot change the settings
  // looked up afterwards.
  py::dict cfg = eval_cfg.is_none() ? py::dict() : py::dict(py::reinterpret_borrow<py::dict>(eval_cfg).attr("copy")());

  Batch batch = read_batch(outputs);
  py::object items = tuple_snapshot(metas);
  const auto count = static_cast<int64_t>(py::len(items));
  if (count != batch.b)
    raise_value(std::to_string(count) + " metas for a batch of " + std::to_string(batch.b));
  py::object table = vertex_table(labelspace);

  DecodeSettings s;
  s.score_thresh = cfg_float(mapping_get(cfg, "score_thresh", py::float_(0.3)));
  // Only fetched here. It is converted inside the loop, so an empty batch never checks its kind.
  py::object max_det = mapping_get(cfg, "max_det", py::int_(40));
  s.nms_px = cfg_float(mapping_get(cfg, "nms_chamfer_px", py::float_(20.0)));
  s.straighten_2pt = truth(mapping_get(cfg, "straighten_2pt", py::bool_(true)));
  s.all_pmax = all_pmax;

  py::list preds, gts;
  bool any_gt = false;
  for (int64_t i = 0; i < batch.b; ++i) {
    py::object meta = items[py::int_(i)];
    py::tuple frame = frame_from_meta(meta[py::str("frame_size")]);
    py::object affine = mapping_get(meta, "to_image_px");
    // Must come before the first decode_image, which needs the limit. It follows the reading of
    // the first item's frame and affine, so errors in those are raised first. Later images reuse
    // the same settings.
    if (i == 0) read_max_det(max_det, s);
    preds.append(decode_image(batch.image(i), table, frame, affine, s));
    py::object gt = gt_from_meta(meta);
    // An item with an empty gt list still counts as carrying ground truth.
    any_gt = any_gt || !gt.is_none();
    // Items without ground truth add an empty list, so gts[i] always belongs to preds[i].
    gts.append(gt.is_none() ? py::object(py::list()) : gt);
  }
  // If only the second of two items has ground truth, gts is an empty list followed by its
  // records. If neither has any, gts as a whole is None.
  return py::make_tuple(preds, any_gt ? py::object(gts) : py::object(py::none()));
}

}  // namespace post
}  // namespace trazel
