// Per-image accumulation of LinescoreEvaluator: predictions and ground truth
// split by class, greedy score-ordered matching at every threshold on the
// Chamfer distances of densely resampled lines, crowd lines excusing near
// misses, and endpoint/Frechet statistics of the true positives at the middle
// threshold.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "linescore.h"

namespace trazel::linescore {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct PredIn {
  Line pts;
  double score = 0.0;
};

// The evaluator's settings as one matching call reads them.
struct Settings {
  // Parallel to t_obj: the doubles are for comparing distances, the objects for building
  // dictionary keys.
  std::vector<double> t;
  std::vector<py::object> t_obj;  // the very objects of `thresholds` (state keys)
  double t_mid = 0.0;
  int64_t n_samples = 0, frechet_samples = 0;
};

// Everything is converted to native values up front, so that match_core can run without the
// interpreter lock.
Settings read_settings(py::handle self) {
  Settings s;
  py::tuple th = self.attr("thresholds");
  for (py::handle t : th) {
    s.t_obj.push_back(py::reinterpret_borrow<py::object>(t));
    s.t.push_back(cfg_float(t));
  }
  s.t_mid = cfg_float(self.attr("middle_threshold"));
  s.n_samples = cfg_int(self.attr("n_samples"));
  s.frechet_samples = cfg_int(self.attr("frechet_samples"));
  return s;
}

// One prediction's fate in one threshold pass.
struct Outcome {
  int32_t pred;
  int32_t gt;  // -1: false positive
  // Already scaled to the evaluator's unit. For a false positive it is a 0.0 filler that
  // match_class does not record.
  double dist;
};

struct ClassResult {
  std::vector<std::vector<Outcome>> passes;  // one per threshold, in matching order
  // The two vectors grow together, one entry each per true positive, and stay empty when
  // frechet_samples is not positive.
  std::vector<double> endpoint, frechet;     // true positives of the middle-threshold passes, in order
};

// Returns indices into preds, not sorted predictions, because the distance rows and the outcomes
// refer to predictions by their original position.
std::vector<int32_t> descending_order(const std::vector<const PredIn*>& preds) {
  std::vector<double> scores;
  for (const PredIn* p : preds) scores.push_back(p->score);
  std::vector<int32_t> order;
  for (size_t i : score_order(scores)) order.push_back(static_cast<int32_t>(i));
  return order;
}

// Distances in unit: rows of vertexless predictions stay infinite.
std::vector<double> distance_rows(const std::vector<int32_t>& with_vertices, const SampleStack& ps,
                                  const SampleStack& gs, size_t P, double px, double limit) {
  const size_t G = gs.size();
  // The table is row-major: the distance from prediction i to line j is at i * G + j.
  std::vector<double> D(P * G, kInf);
  if (ps.size() == 0 || G == 0) return D;
  std::vector<double> rows;
  scaled_chamfer_rows(ps, gs, px, limit, rows);
  // The computed rows are packed, so each is copied to the row of its own prediction. If
  // predictions 0 and 2 have vertices and 1 has none, packed row 1 goes to row 2 of D and row 1
  // stays infinite.
  for (size_t k = 0; k < with_vertices.size(); ++k)
    std::copy(rows.begin() + k * G, rows.begin() + (k + 1) * G, D.begin() + static_cast<size_t>(with_vertices[k]) * G);
  return D;
}

// The largest threshold a distance can match; distances beyond it need not
// be exact.
double match_limit(const std::vector<double>& t) {
  // NaN thresholds are skipped since no distance compares as within them: (5, 10, nan) gives 10.
  // If nothing but NaN is left, or the list is empty, the limit is NaN.
  double lim = -kInf;
  bool any = false;
  for (double v : t)
    if (!std::isnan(v)) {
      lim = any ? std::max(lim, v) : v;
      any = true;
    }
  return any ? lim : std::numeric_limits<double>::quiet_NaN();
}

// Frechet distance of a true positive in pixels. When the sample counts
// agree, the Chamfer stacks already hold both lines resampled exactly as
// frechet_dir_invariant would resample them.
struct TpFrechet {
  // The stacks are held by reference, so they must outlive this object; match_core declares them
  // before it.
  const SampleStack& ps;
  const SampleStack& gs;
  std::vector<int32_t> stack_row;  // per prediction: its row in ps, -1 without vertices
  geom::FrechetScratch scratch;

  double operator()(const Line& a, const Line& b, int32_t pred, int32_t gt, int64_t n) {
    // Predictions without vertices are absent from the stack, so a prediction's index and its row
    // can differ. Ground truth needs no such mapping because every line passed in was stacked.
    const int32_t row = stack_row[pred];
    if (row >= 0 && n == ps.n && n == gs.n)
      return geom::frechet_samples(ps.line(row), gs.line(gt), static_cast<size_t>(n), scratch);
    return geom::frechet_dir_invariant(a, b, n, scratch);
  }
};

// Runs without the interpreter lock, so nothing in here may touch a Python object, including
// s.t_obj. The results come back as plain numbers and match_class writes them to the evaluator
// afterwards.
ClassResult match_core(const std::vector<const PredIn*>& preds, const std::vector<const Line*>& gts,
                       const std::vector<const Line*>& crowd, double px, const Settings& s) {
  const size_t P = preds.size(), G = gts.size(), R = crowd.size();
  std::vector<int32_t> order = descending_order(preds);
  std::vector<int32_t> with_vertices;
  std::vector<const Line*> pred_lines;
  for (size_t i = 0; i < P; ++i)
    if (!preds[i]->pts.empty()) {
      with_vertices.push_back(static_cast<int32_t>(i));
      pred_lines.push_back(&preds[i]->pts);
    }
  const double limit = match_limit(s.t);
  // Resampling and distances do not depend on the threshold, so they are done once and shared by
  // all passes below.
  SampleStack ps = stack_lines(pred_lines, s.n_samples);
  SampleStack gs = stack_lines(gts, s.n_samples);
  SampleStack cs = stack_lines(crowd, s.n_samples);
  std::vector<double> D = distance_rows(with_vertices, ps, gs, P, px, limit);
  std::vector<double> Dc = distance_rows(with_vertices, ps, cs, P, px, limit);
  TpFrechet frechet{ps, gs, std::vector<int32_t>(P, -1), {}};
  for (size_t k = 0; k < with_vertices.size(); ++k) frechet.stack_row[with_vertices[k]] = static_cast<int32_t>(k);

  ClassResult out;
  out.passes.resize(s.t.size());
  for (size_t k = 0; k < s.t.size(); ++k) {
    const double t = s.t[k];
    // Each threshold starts with all ground truth free, so a prediction can be a false positive at
    // 5 and a true positive at 10.
    std::vector<char> matched(G, 0);
    std::vector<Outcome>& pass = out.passes[k];
    for (int32_t i : order) {
      const double* row = D.data() + static_cast<size_t>(i) * G;
      int32_t best = -1;
      // The strict comparison between candidates keeps the lower index when two lines are equally
      // near. The limit itself is inclusive, so a distance equal to t matches. A NaN threshold
      // makes the test false for every line.
      for (size_t j = 0; j < G; ++j)
        if (!matched[j] && row[j] <= t && (best < 0 || row[j] < row[best])) best = static_cast<int32_t>(j);
      if (best >= 0) {
        matched[best] = 1;
        pass.push_back({i, best, row[best]});
        continue;
      }
      // Crowd lines are consulted only after no ordinary line could be matched. They are not
      // marked as used, so one crowd line can excuse several predictions.
      const double* crow = Dc.data() + static_cast<size_t>(i) * R;
      bool excused = false;
      for (size_t r = 0; r < R && !excused; ++r) excused = crow[r] <= t;
      // An excused prediction leaves no outcome at all, so it counts neither as a true nor as a
      // false positive at this threshold.
      if (!excused) pass.push_back({i, -1, 0.0});
    }
    // The sample count is tested here because a refusal has to raise a Python error, which
    // match_class does once it holds the lock again. A NaN middle threshold equals nothing, so no
    // quality values are collected for it.
    if (t == s.t_mid && s.frechet_samples > 0) {
      for (const Outcome& o : pass) {
        if (o.gt < 0) continue;
        const Line& a = preds[o.pred]->pts;
        const Line& b = *gts[o.gt];
        // Both measures are taken on the pixel coordinates and need the scale, unlike the
        // distances in D, which are already in the unit.
        out.endpoint.push_back(geom::endpoint_error(a, b) * px);
        out.frechet.push_back(frechet(a, b, o.pred, o.gt, s.frechet_samples) * px);
      }
    }
  }
  return out;
}

// resample_dense refuses a count below 1: raise its own error.
[[noreturn]] void refuse_sample_count(const Line& line, int64_t n) {
  // The call is made for the exception it raises; the line after it covers a call that returns
  // normally.
  geometry_fns().resample_dense(from_line(line), py::int_(n));
  raise_value("resample_dense: n must be >= 1, got " + std::to_string(n));
}

// The same for frechet_dir_invariant.
[[noreturn]] void refuse_frechet_count(const Line& a, const Line& b, int64_t n) {
  geometry_fns().frechet_dir_invariant(from_line(a), from_line(b), py::arg("n_samples") = n);
  raise_value("frechet_dir_invariant: n_samples must be >= 1, got " + std::to_string(n));
}

// A negative result means Python already has an exception set, which is passed on as it is.
void append(py::handle list, py::handle v) {
  if (PyList_Append(list.ptr(), v.ptr()) < 0) raise_pending();
}

// Matches one class of one image and appends its records to the state.
void match_class(py::handle self, py::handle c, const std::vector<const PredIn*>& preds,
                 const std::vector<const Line*>& gts, const std::vector<const Line*>& crowd, double px) {
  Settings s = read_settings(self);
  // Bad sample counts are dealt with before match_core runs, because the refusals call into Python
  // and need the interpreter lock.
  if (s.n_samples <= 0) {
    // The three stacks in order: an empty one cannot have a negative
    // sample axis, a filled one cannot be resampled to fewer than one point.
    const Line* first_pred = nullptr;
    for (const PredIn* p : preds)
      if (!p->pts.empty() && !first_pred) first_pred = &p->pts;
    // A count of 0 is refused only if some stack has a line to resample; with three empty stacks
    // matching goes on. A negative count raises at the first stack, either through its line or
    // through the dimension error.
    for (const Line* first : {first_pred, gts.empty() ? nullptr : gts.front(), crowd.empty() ? nullptr : crowd.front()}) {
      if (first) refuse_sample_count(*first, s.n_samples);
      if (s.n_samples < 0) raise_value("negative dimensions are not allowed");
    }
  }
  ClassResult res;
  {
    // The lock is released only for the numeric part. The block must end before the state is read
    // below, since that uses Python objects again.
    py::gil_scoped_release nogil;
    res = match_core(preds, gts, crowd, px, s);
  }
  py::object scores = self.attr("_scores"), tps = self.attr("_tps"), dist = self.attr("_tp_dist");
  py::object endpoint = self.attr("_endpoint")[c], frechet = self.attr("_frechet")[c];
  // Position in res.endpoint and res.frechet. It is not reset between thresholds because
  // match_core appended to one pair of vectors in the same order as this loop walks the passes.
  size_t q = 0;
  for (size_t k = 0; k < s.t.size(); ++k) {
    py::tuple key = py::make_tuple(c, s.t_obj[k]);
    py::object sl = scores[key], tl = tps[key], dl = dist[key];
    // This must be the same test as in match_core; if the two disagreed, q would no longer point
    // at the values of the current pair.
    const bool at_mid = s.t[k] == s.t_mid;
    for (const Outcome& o : res.passes[k]) {
      // Scores and flags get one entry each per outcome and so stay equally long, which summarize
      // checks. Distances are added for true positives only, so that list can be shorter.
      append(sl, py::float_(preds[o.pred]->score));
      append(tl, py::bool_(o.gt >= 0));
      if (o.gt < 0) continue;
      append(dl, py::float_(o.dist));
      if (!at_mid) continue;
      const Line& a = preds[o.pred]->pts;
      const Line& b = *gts[o.gt];
      // With such a count match_core left the quality vectors empty, so the endpoint error is
      // computed here. It is recorded before the refusal raises, the same order as in
      // record_tp_quality.
      if (s.frechet_samples <= 0) {
        append(endpoint, py::float_(geom::endpoint_error(a, b) * px));
        refuse_frechet_count(a, b, s.frechet_samples);
      }
      append(endpoint, py::float_(res.endpoint[q]));
      append(frechet, py::float_(res.frechet[q]));
      ++q;
    }
  }
}

double checked_scale(py::handle px_to_unit) { return arg_float(px_to_unit, "px_to_unit"); }

// Zero, negative, infinite and NaN scales are refused, while 0.05 passes.
void require_scale(double px) {
  if (!(std::isfinite(px) && px > 0.0))
    raise_value("px_to_unit must be a positive finite scale, got " + repr_of(py::float_(px)));
}

// -------------------------------------------------------- image input

struct GtIn {
  Line pts;
  bool crowd = false;
};

// Which class positions a category id belongs to: exact integers by value,
// anything else by the host's equality.
class ClassIndex {
 public:
  explicit ClassIndex(const py::list& ids) {
    for (py::handle c : ids) ids_.push_back(py::reinterpret_borrow<py::object>(c));
    // A single id that is not a plain 64-bit integer switches the table off for every lookup, and
    // positions then compares against each id in turn.
    for (size_t k = 0; k < ids_.size() && all_int_; ++k) {
      int64_t v = 0;
      if (!exact_int64(ids_[k], v)) {
        all_int_ = false;
        break;
      }
      // A list per value, because an id may be repeated: ids (1, 2, 1) store positions 0 and 2
      // under 1.
      by_value_[v].push_back(static_cast<int>(k));
    }
  }
  size_t size() const { return ids_.size(); }
  const py::object& id(size_t k) const { return ids_[k]; }

  // An id that matches no class gives an empty result, so the caller files the line nowhere. With
  // ids (1, 2, 1), category 1 gives {0, 2} from the table; True is not an exact int, takes the
  // loop, and gives the same because it equals 1.
  std::vector<int> positions(py::handle cid) const {
    int64_t v = 0;
    if (all_int_ && exact_int64(cid, v)) {
      auto it = by_value_.find(v);
      return it == by_value_.end() ? std::vector<int>() : it->second;
    }
    std::vector<int> out;
    for (size_t k = 0; k < ids_.size(); ++k) {
      // The comparison may run Python code and fail; -1 signals that and must not be read as
      // "equal".
      int eq = PyObject_RichCompareBool(cid.ptr(), ids_[k].ptr(), Py_EQ);
      if (eq < 0) raise_pending();
      if (eq) out.push_back(static_cast<int>(k));
    }
    return out;
  }

 private:
  static bool exact_int64(py::handle v, int64_t& out) {
    // Bools and other int subclasses are turned away since a subclass may define its own equality.
    // Values outside 64 bits are rejected further down for the table's sake and compared as
    // objects instead.
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) return false;
    out = x;
    return true;
  }
  std::vector<py::object> ids_;
  std::unordered_map<int64_t, std::vector<int>> by_value_;
  bool all_int_ = true;
};

void add_count(py::handle counts, py::handle c, size_t n) {
  py::object d = py::reinterpret_borrow<py::object>(counts);
  py::object cur = d[c];
  // The sum is made with Python integers, so the running count cannot overflow.
  d[c] = cur + py::int_(n);
}

// The scale is converted first, then the records are built, and only then is the scale's range
// checked. An error in any of these steps comes before n_images is raised, so the image is not
// counted.
void add_image(py::object self, py::object image_id, py::object preds, py::object gts, py::object px_to_unit) {
  (void)image_id;
  const double px = checked_scale(px_to_unit);
  py::list pred_recs, gt_recs;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(preds)) pred_recs.append(as_pred(x));
  for (py::handle x : py::reinterpret_borrow<py::iterable>(gts)) gt_recs.append(as_gt(x));
  require_scale(px);
  py::object seen = self.attr("n_images");
  self.attr("n_images") = seen + py::int_(1);

  ClassIndex index(self.attr("class_ids"));
  const size_t K = index.size();
  // Sized once and not grown afterwards, because pc keeps pointers to the elements and a
  // reallocation would leave them dangling. The same holds for gin below.
  std::vector<PredIn> pin(pred_recs.size());
  std::vector<std::vector<const PredIn*>> pc(K);
  for (size_t i = 0; i < pin.size(); ++i) {
    py::handle r = pred_recs[i];
    pin[i].pts = to_line(r.attr("points"));
    pin[i].score = cfg_float(r.attr("score"));
    // Predictions without vertices are kept: they still count in n_pred and take part in matching
    // with infinite distances.
    for (int k : index.positions(r.attr("category_id"))) pc[k].push_back(&pin[i]);
  }
  std::vector<GtIn> gin(gt_recs.size());
  std::vector<std::vector<const Line*>> gc(K), cc(K);
  for (size_t i = 0; i < gin.size(); ++i) {
    py::handle r = gt_recs[i];
    gin[i].pts = to_line(r.attr("points"));
    gin[i].crowd = truth(r.attr("iscrowd"));
    // Ground truth without vertices is left out entirely, so it is not counted in n_gt and cannot
    // lower recall.
    if (gin[i].pts.empty()) continue;
    // Crowd lines go to a separate group and are therefore not part of n_gt either.
    for (int k : index.positions(r.attr("category_id"))) (gin[i].crowd ? cc : gc)[k].push_back(&gin[i].pts);
  }
  py::object n_pred = self.attr("n_pred"), n_gt = self.attr("n_gt");
  for (size_t k = 0; k < K; ++k) {
    const py::object& c = index.id(k);
    // Counts are updated before the early exit, since a class without predictions can still have
    // missed lines. Three lines and no prediction add 3 to n_gt and no score record.
    add_count(n_pred, c, pc[k].size());
    add_count(n_gt, c, gc[k].size());
    if (pc[k].empty()) continue;
    match_class(self, c, pc[k], gc[k], cc[k], px);
  }
}

// _match_class(c, pc, gc, cc, px_to_unit) on lists of records.
void py_match_class(py::object self, py::object c, py::object pc, py::object gc, py::object cc,
                    py::object px_to_unit) {
  // Works on the records alone: n_images, n_gt and n_pred are updated by add_image, not here.
  const double px = arg_float(px_to_unit, "px_to_unit");
  std::vector<PredIn> pin;
  for (py::handle r : py::reinterpret_borrow<py::iterable>(pc))
    pin.push_back({to_line(r.attr("points")), cfg_float(r.attr("score"))});
  auto lines_of = [](py::handle recs) {
    std::vector<Line> out;
    for (py::handle r : py::reinterpret_borrow<py::iterable>(recs)) out.push_back(to_line(r.attr("points")));
    return out;
  };
  std::vector<Line> gl = lines_of(gc), cl = lines_of(cc);
  // Pointers are collected only now that pin, gl and cl have stopped growing; taken during the
  // loops above they could be invalidated by a reallocation.
  std::vector<const PredIn*> pp;
  for (const PredIn& p : pin) pp.push_back(&p);
  std::vector<const Line*> gp, cp;
  for (const Line& l : gl) gp.push_back(&l);
  for (const Line& l : cl) cp.push_back(&l);
  match_class(self, c, pp, gp, cp, px);
}

void record_tp_quality(py::object self, py::object c, py::object pred_pts, py::object gt_pts, py::object px_to_unit) {
  const double px = arg_float(px_to_unit, "px_to_unit");
  Line a = to_line(pred_pts), b = to_line(gt_pts);
  // The endpoint error is stored before the Frechet count is looked at, so it remains recorded
  // when that count is refused.
  append(self.attr("_endpoint")[c], py::float_(geom::endpoint_error(a, b) * px));
  const int64_t n = cfg_int(self.attr("frechet_samples"));
  if (n <= 0) refuse_frechet_count(a, b, n);
  double f = 0.0;
  {
    py::gil_scoped_release nogil;
    f = geom::frechet_dir_invariant(a, b, n);
  }
  append(self.attr("_frechet")[c], py::float_(f * px));
}

py::dict stats(py::object self, py::object category_id, py::object threshold) {
  py::object cid = arg_pyint(category_id, "category_id");
  // The threshold is turned into a float key and found by value, so 5 finds the records of 5.0. A
  // class or threshold the evaluator does not hold raises a KeyError.
  py::tuple key = py::make_tuple(cid, py::float_(arg_float(threshold, "threshold")));
  py::object tps = self.attr("_tps")[key];
  int64_t n_tp = 0, n = 0;
  for (py::handle f : tps) {
    n_tp += truth(f) ? 1 : 0;
    ++n;
  }
  py::dict out;
  out["n_gt"] = self.attr("n_gt")[cid];
  out["n_pred"] = self.attr("n_pred")[cid];
  out["n_tp"] = py::int_(n_tp);
  // Flags exist only for predictions that were not excused, so the two counts can add up to less
  // than n_pred: 10 predictions with 6 matched and 1 excused give 6 and 3.
  out["n_fp"] = py::int_(n - n_tp);
  return out;
}

}  // namespace

void add_matching_methods(ClassBuilder& ns) {
  ns.method("add_image", &add_image, py::arg("self"), py::arg("image_id"), py::arg("preds"), py::arg("gts"),
            py::arg("px_to_unit") = 1.0,
            "Matches one image's predictions to its ground truth at every threshold and records the outcome.");
  ns.method("_match_class", &py_match_class, py::arg("self"), py::arg("c"), py::arg("pc"), py::arg("gc"),
            py::arg("cc"), py::arg("px_to_unit"));
  ns.method("_record_tp_quality", &record_tp_quality, py::arg("self"), py::arg("c"), py::arg("pred_pts"),
            py::arg("gt_pts"), py::arg("px_to_unit"));
  ns.method("stats", &stats, py::arg("self"), py::arg("category_id"), py::arg("threshold"),
            "{'n_gt', 'n_pred', 'n_tp', 'n_fp'} of one class at one threshold (ignored predictions left out).");
}

}  // namespace trazel::linescore
