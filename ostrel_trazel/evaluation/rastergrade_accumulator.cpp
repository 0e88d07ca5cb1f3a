// PixelPRF: settings, the per-bucket counters (plain dict of lists), reset,
// and add, which draws each image's kept predictions, ground truth and crowd
// lines once per bucket (all classes together, then each class) and adds the
// four pixel counts.
#include "rastergrade.h"

namespace trazel::rastergrade {
namespace {

// Builds a new list on every call, since add_to changes the lists in place and two buckets sharing
// one would mix their totals. The slots follow Counts: pred_hit, pred_total, gt_hit, gt_total.
py::list zero_counts() {
  py::list l;
  for (int k = 0; k < 4; ++k) l.append(py::int_(0));
  return l;
}

void init(py::object self, py::object tol_px, py::object score_thresh, py::object downsample, py::object per_class,
          py::object class_names) {
  const double tol = arg_float(tol_px, "tol_px");
  const double st = arg_float(score_thresh, "score_thresh");
  py::int_ ds = arg_pyint(downsample, "downsample");
  // Compared as Python integers, so a value too large for 64 bits does not overflow here; 0 and
  // negative values become 1.
  if (PyObject_RichCompareBool(ds.ptr(), py::int_(1).ptr(), Py_LT) == 1) ds = py::int_(1);
  const bool pc = truth(per_class);
  py::object names = arg_dict_or_none(class_names, "class_names");
  self.attr("tol_px") = py::float_(tol);
  self.attr("score_thresh") = py::float_(st);
  self.attr("downsample") = ds;
  self.attr("per_class") = py::bool_(pc);
  // The accumulator's own map: later changes to the caller's do not reach it.
  PyObject* copy = names.is_none() ? PyDict_New() : PyDict_Copy(names.ptr());
  if (!copy) raise_pending();
  self.attr("class_names") = py::reinterpret_steal<py::dict>(copy);
  // Must come after class_names is set, because reset reads its keys. Going through the attribute
  // lets a subclass's own reset run.
  self.attr("reset")();
}

// round(tol_px / downsample), half to even, with the host's errors for NaN
// and infinity.
py::object radius(py::object self) {
  // Both attributes are read on each call, so a reassigned tolerance or downsample takes effect at
  // once. For example, 5.0 / 2 = 2.5 gives 2, while 7.0 / 2 = 3.5 gives 4.
  py::object tol = self.attr("tol_px"), ds = self.attr("downsample");
  PyObject* q = PyNumber_TrueDivide(tol.ptr(), ds.ptr());
  if (!q) raise_pending();
  return import_attr("builtins", "round")(py::reinterpret_steal<py::object>(q));
}

void reset(py::object self) {
  py::dict counts;
  counts[py::int_(kAll)] = zero_counts();
  // The keys of whatever map the attribute holds now (it may have been reassigned).
  for (py::handle key : py::iter(self.attr("class_names"))) counts[cfg_pyint(key)] = zero_counts();
  // Assigned only once the new dict is complete: a key that cannot be read as an integer raises
  // while the old counters are still in place.
  self.attr("counts") = counts;
  self.attr("n_images") = py::int_(0);
}

// Updates the list held in the counts dict itself, so nothing has to be stored back. The sums are
// Python integers and cannot overflow over a long pass.
void add_to(py::handle counters, const Counts& c) {
  py::object l = py::reinterpret_borrow<py::object>(counters);
  for (int k = 0; k < 4; ++k) {
    py::object cur = l[py::int_(k)];
    l[py::int_(k)] = cur + py::int_(c[k]);
  }
}

// Scores every bucket and adds its counts; counters are looked up first.
void score_buckets(py::handle self, const std::vector<py::object>& ids, const std::vector<BucketLines>& buckets,
                   const Frame& f, int64_t r) {
  py::object counts = self.attr("counts");
  std::vector<py::object> lists;
  // Plain C++ storage, because the scoring loop runs without the GIL and must not touch Python
  // objects.
  std::vector<Counts> results(buckets.size());
  for (const py::object& b : ids) lists.push_back(counts[b]);
  try {
    py::gil_scoped_release nogil;
    // One scorer serves all buckets, so the canvas is allocated once and the element for r is
    // built at most once.
    BucketScorer scorer(f);
    for (size_t i = 0; i < buckets.size(); ++i) results[i] = scorer.score(buckets[i], r);
  } catch (const cv::Exception& e) {
    // Unwinding has already destroyed the GIL guard, so the lock is held again when the Python
    // error is raised.
    raise_cv2(e);
  }
  // Runs only after every bucket has been scored, so an OpenCV error in a later bucket leaves all
  // counters unchanged.
  for (size_t i = 0; i < buckets.size(); ++i) add_to(lists[i], results[i]);
}

// The radius as a C++ integer (a huge value acts like any radius spanning
// the canvas).
int64_t radius_value(py::handle self) { return clamp_int64(radius(py::reinterpret_borrow<py::object>(self))); }

void add(py::object self, py::object preds, py::object gts, py::object size_wh) {
  arg_tuple(size_wh, "size_wh");
  const ModuleRefs& m = refs();
  const double thresh = cfg_float(self.attr("score_thresh"));
  py::list kept, gt_recs;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(preds)) {
    py::object rec = m.as_pred(x);
    // A score equal to the threshold is kept; a NaN score fails the comparison and is dropped.
    if (cfg_float(rec.attr("score")) >= thresh) kept.append(rec);
  }
  for (py::handle x : py::reinterpret_borrow<py::iterable>(gts)) gt_recs.append(m.as_gt(x));
  py::object seen = self.attr("n_images");
  self.attr("n_images") = seen + py::int_(1);

  // Buckets: ALL, then the image's category ids in order of first
  // appearance, predictions before ground truth.
  std::vector<py::object> ids{py::int_(kAll)};
  py::dict position;
  position[py::int_(kAll)] = py::int_(0);
  // Index 0 is the ALL bucket, so with per_class off each record stays there alone.
  std::vector<size_t> pred_bucket(kept.size(), 0), gt_bucket(gt_recs.size(), 0);
  if (truth(self.attr("per_class"))) {
    py::dict counts = self.attr("counts");
    auto visit = [&](py::handle rec) -> size_t {
      py::object cid = rec.attr("category_id");
      // Categories absent from class_names get counters here, before score_buckets looks them up.
      if (!counts.contains(cid)) counts[cid] = zero_counts();
      if (!position.contains(cid)) {
        // The size before the push is the new bucket's index: if the first category seen is 7 and
        // the next is 3, they get 1 and 2.
        position[cid] = py::int_(ids.size());
        ids.push_back(cid);
      }
      return position[cid].cast<size_t>();
    };
    for (size_t i = 0; i < kept.size(); ++i) pred_bucket[i] = visit(kept[i]);
    for (size_t i = 0; i < gt_recs.size(); ++i) gt_bucket[i] = visit(gt_recs[i]);
  }

  const Frame f = read_frame(size_wh, effective_downsample(self.attr("downsample")));
  std::vector<DrawLine> store;
  // The buckets keep pointers into store. Each record adds at most one line, so this capacity
  // rules out a reallocation that would leave them dangling.
  store.reserve(kept.size() + gt_recs.size());
  std::vector<BucketLines> buckets(ids.size());
  auto put = [&](py::handle points, size_t b, std::vector<const DrawLine*> BucketLines::*group) {
    auto d = read_draw_line(points, f);
    if (!d) return;
    store.push_back(std::move(*d));
    const DrawLine* line = &store.back();
    (buckets[0].*group).push_back(line);
    // A category id of 0 shares the key of ALL and so maps to bucket 0; the test keeps its lines
    // from being entered twice.
    if (b != 0) (buckets[b].*group).push_back(line);
  };
  for (size_t i = 0; i < kept.size(); ++i) put(kept[i].attr("points"), pred_bucket[i], &BucketLines::pred);
  for (size_t i = 0; i < gt_recs.size(); ++i) {
    py::handle rec = gt_recs[i];
    const bool crowd = truth(rec.attr("iscrowd"));
    // Crowd lines only widen the area where predictions count as hits; they add nothing to
    // gt_total.
    put(rec.attr("points"), gt_bucket[i], crowd ? &BucketLines::crowd : &BucketLines::gt);
  }
  score_buckets(self, ids, buckets, f, radius_value(self));
}

// _accumulate(bucket, pred_lines, gt_lines, crowd_lines, size_wh).
void accumulate(py::object self, py::object bucket, py::object pred_lines, py::object gt_lines,
                py::object crowd_lines, py::object size_wh) {
  const Frame f = read_frame(size_wh, effective_downsample(self.attr("downsample")));
  std::vector<DrawLine> store;
  std::vector<std::pair<py::handle, std::vector<const DrawLine*> BucketLines::*>> groups{
      {pred_lines, &BucketLines::pred}, {gt_lines, &BucketLines::gt}, {crowd_lines, &BucketLines::crowd}};
  // Holds indices rather than pointers, because the number of lines is not known beforehand and
  // store may move its elements as it grows. Pointers are taken once it is full.
  std::vector<std::pair<size_t, std::vector<const DrawLine*> BucketLines::*>> where;
  for (auto& [lines, group] : groups)
    for (py::handle l : py::reinterpret_borrow<py::iterable>(lines))
      if (auto d = read_draw_line(l, f)) {
        store.push_back(std::move(*d));
        where.emplace_back(store.size() - 1, group);
      }
  std::vector<BucketLines> one(1);
  for (auto& [i, group] : where) (one[0].*group).push_back(&store[i]);
  // Scores the given lines as a single bucket whose counters must already exist in counts;
  // n_images is not changed.
  score_buckets(self, {py::reinterpret_borrow<py::object>(bucket)}, one, f, radius_value(self));
}

}  // namespace

void def_pixel_prf(py::module_& m) {
  ClassBuilder ns(m, "PixelPRF", py::tuple(),
                  "Buffered pixel precision, recall and F1: kept predictions and ground truth drawn one pixel "
                  "wide on (downsampled) canvases, each widened by a tolerance before they are compared.");
  ns.method("__init__", &init, py::arg("self"), py::arg("tol_px") = 5.0, py::arg("score_thresh") = 0.3,
            py::arg("downsample") = 1, py::arg("per_class") = true, py::arg("class_names") = py::none());
  ns.property("radius", &radius, "round(tol_px / downsample): the dilation radius in canvas pixels.");
  ns.method("reset", &reset, py::arg("self"), "Starts a new pass: zero counters for ALL and the named classes.");
  ns.method("add", &add, py::arg("self"), py::arg("preds"), py::arg("gts"), py::arg("size_wh"),
            "Adds one image of size size_wh = (W, H) pixels.");
  ns.method("_accumulate", &accumulate, py::arg("self"), py::arg("bucket"), py::arg("pred_lines"),
            py::arg("gt_lines"), py::arg("crowd_lines"), py::arg("size_wh"));
  add_summary_methods(ns);
  ns.build();
}

}  // namespace trazel::rastergrade
