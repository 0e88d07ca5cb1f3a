// LinescoreEvaluator.summarize: the Chamfer metric dictionary from the
// accumulated records (AP and final recall per class and threshold, their
// means over classes with ground truth, pooled precision/recall/F1 at the
// score threshold, distance statistics and counts).
#include <cmath>
#include <limits>

#include "linescore.h"

namespace trazel::linescore {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PairRecords {
  // Parallel to tps: entry i of both describes the same prediction, in the order the images were
  // added.
  std::vector<double> scores;
  std::vector<char> tps;
};

// Totals of one threshold over all classes, from which the pooled precision, recall and F1 are
// taken.
struct Pooled {
  int64_t tp = 0, fp = 0, n_gt = 0;
};

std::vector<double> doubles_of(py::handle list) {
  std::vector<double> out;
  for (py::handle v : list) out.push_back(cfg_float(v));
  return out;
}

// Appends without clearing, so calling it once per class joins their lists into one.
void join_into(std::vector<double>& out, py::handle list) {
  for (py::handle v : list) out.push_back(cfg_float(v));
}

// The inputs of one summary, read out of the evaluator's containers.
struct SummaryInput {
  std::vector<py::object> ids, t_obj;
  std::vector<double> t;
  std::vector<int64_t> n_gt;
  // The entry for class k and threshold j is at k * N + j; with 3 thresholds, class 1 and
  // threshold 2 give index 5.
  std::vector<PairRecords> pairs;  // class-major, thresholds within
  double score_thresh = 0.0;
  std::vector<double> tp_dist_mid, endpoint, frechet;
};

// Copies all the records into native vectors while the interpreter lock is held, so that compute
// can work without it and later changes to the evaluator's lists do not reach it.
SummaryInput read_input(py::handle self) {
  SummaryInput in;
  for (py::handle c : self.attr("class_ids")) in.ids.push_back(py::reinterpret_borrow<py::object>(c));
  for (py::handle t : self.attr("thresholds")) {
    in.t_obj.push_back(py::reinterpret_borrow<py::object>(t));
    in.t.push_back(cfg_float(t));
  }
  in.score_thresh = cfg_float(self.attr("score_thresh"));
  py::object n_gt = self.attr("n_gt"), scores = self.attr("_scores"), tps = self.attr("_tps");
  for (const py::object& c : in.ids) {
    in.n_gt.push_back(cfg_int(n_gt[c]));
    for (const py::object& t : in.t_obj) {
      py::tuple key = py::make_tuple(c, t);
      PairRecords r;
      r.scores = doubles_of(scores[key]);
      for (py::handle f : tps[key]) r.tps.push_back(truth(f) ? 1 : 0);
      // compute walks both vectors with one index, so a shorter flag list would be read past its
      // end.
      if (r.tps.size() != r.scores.size())
        raise_value("summarize: the score and flag records of " + repr_of(key) + " differ in length");
      in.pairs.push_back(std::move(r));
    }
  }
  // An element of thresholds itself, so together with a class id it forms an existing key of
  // _tp_dist.
  py::object mid = self.attr("middle_threshold");
  py::object dist = self.attr("_tp_dist"), endpoint = self.attr("_endpoint"), frechet = self.attr("_frechet");
  for (const py::object& c : in.ids) join_into(in.tp_dist_mid, dist[py::make_tuple(c, mid)]);
  for (const py::object& c : in.ids) join_into(in.endpoint, endpoint[c]);
  for (const py::object& c : in.ids) join_into(in.frechet, frechet[c]);
  return in;
}

struct Tables {
  std::vector<double> ap, ar;  // class-major like SummaryInput::pairs
  std::vector<Pooled> pooled;  // per threshold
};

// Runs without the lock, so it may use the numbers in the input but not the Python objects in ids
// and t_obj beyond counting them.
Tables compute(const SummaryInput& in) {
  const size_t K = in.ids.size(), N = in.t.size();
  Tables tb;
  tb.ap.resize(K * N);
  tb.ar.resize(K * N);
  tb.pooled.resize(N);
  for (size_t k = 0; k < K; ++k) {
    const int64_t n = in.n_gt[k];
    for (size_t j = 0; j < N; ++j) {
      const PairRecords& r = in.pairs[k * N + j];
      // Without ground truth there is no recall to measure, so both values are undefined. The
      // class still takes part in the pooling below, where its predictions count as false
      // positives.
      if (n == 0) {
        tb.ap[k * N + j] = tb.ar[k * N + j] = kNaN;
      } else {
        Curve c = pr_curve_core(r.scores, r.tps, n);
        tb.ap[k * N + j] = interpolated_ap_core(c.precision.data(), c.precision.size(), c.recall.data(),
                                                c.recall.size());
        // The last point of the curve uses all predictions, whatever their score, so this is the
        // highest recall reached. An empty curve means nothing was found and gives 0.
        tb.ar[k * N + j] = c.recall.empty() ? 0.0 : c.recall.back();
      }
      Pooled& p = tb.pooled[j];
      for (size_t i = 0; i < r.scores.size(); ++i) {
        // The negated form also drops NaN scores. With a limit of 0.3, scores 0.9 (matched), 0.3
        // (unmatched) and 0.2 (matched) give one true and one false positive.
        if (!(r.scores[i] >= in.score_thresh)) continue;
        (r.tps[i] ? p.tp : p.fp) += 1;
      }
      // Ground truth is added in full, regardless of the score limit, so a match dropped for its
      // low score lowers the pooled recall.
      p.n_gt += n;
    }
  }
  return tb;
}

std::string class_name(py::handle ls, const py::object& c) { return py::str(ls.attr("spec")(c).attr("name")); }

// Writing a key a second time replaces its value, so classes with the same name would share one
// entry.
void put(py::dict& out, const std::string& key, double v) { out[py::str(key)] = py::float_(v); }

py::dict summarize(py::object self) {
  py::object ls = self.attr("labelspace");
  SummaryInput in = read_input(self);
  Tables tb;
  {
    // tb is declared outside this block so that the result is still there once the lock is held
    // again.
    py::gil_scoped_release nogil;
    tb = compute(in);
  }
  const size_t K = in.ids.size(), N = in.t.size();
  std::vector<std::string> T;
  for (double t : in.t) T.push_back(format_threshold_text(t));
  // Classes without ground truth are kept out of the means, since their NaN would turn every mean
  // into NaN.
  std::vector<size_t> valid;
  for (size_t k = 0; k < K; ++k)
    if (in.n_gt[k] > 0) valid.push_back(k);
  auto over_valid = [&](const std::vector<double>& table, size_t j) {
    std::vector<double> v;
    for (size_t k : valid) v.push_back(table[k * N + j]);
    return mean_or_nan(v);
  };

  py::dict out;
  // A flat mean over each pair of class and threshold: two valid classes and three thresholds
  // average six values. With no valid class it is NaN.
  std::vector<double> all;
  for (size_t k : valid)
    for (size_t j = 0; j < N; ++j) all.push_back(tb.ap[k * N + j]);
  put(out, "mAP", mean_or_nan(all));
  for (size_t j = 0; j < N; ++j) put(out, "mAP@" + T[j], over_valid(tb.ap, j));
  // Walks every class, not just the valid ones, so the set of keys does not depend on the data; a
  // class without ground truth gets NaN values.
  for (size_t k = 0; k < K; ++k) {
    const std::string name = class_name(ls, in.ids[k]);
    std::vector<double> row(tb.ap.begin() + k * N, tb.ap.begin() + (k + 1) * N);
    put(out, "AP/" + name, in.n_gt[k] > 0 ? mean_or_nan(row) : kNaN);
    for (size_t j = 0; j < N; ++j) put(out, "AP/" + name + "@" + T[j], tb.ap[k * N + j]);
  }
  for (size_t j = 0; j < N; ++j) put(out, "AR@" + T[j], over_valid(tb.ar, j));
  for (size_t j = 0; j < N; ++j) {
    // Pooled counts weigh each prediction and line equally, whereas mAP and AR weigh each class
    // equally.
    PRF f = prf_counts(tb.pooled[j].tp, tb.pooled[j].fp, tb.pooled[j].n_gt);
    put(out, "precision@" + T[j], f.precision);
    put(out, "recall@" + T[j], f.recall);
    put(out, "f1@" + T[j], f.f1);
  }
  // The distance statistics join the true positives of all classes at the middle threshold, so a
  // class with many matches has more weight. Without a true positive they are NaN.
  put(out, "chamfer_tp_mean", mean_or_nan(in.tp_dist_mid));
  put(out, "endpoint_err", mean_or_nan(in.endpoint));
  put(out, "endpoint_err_median", median_or_nan(in.endpoint));
  put(out, "frechet_mean", mean_or_nan(in.frechet));
  put(out, "frechet_median", median_or_nan(in.frechet));
  // Read again from the evaluator because SummaryInput holds no prediction counts. They are
  // reported as floats like the rest of the dictionary.
  py::object n_gt = self.attr("n_gt"), n_pred = self.attr("n_pred");
  for (size_t k = 0; k < K; ++k) {
    const std::string name = class_name(ls, in.ids[k]);
    put(out, "counts/gt/" + name, cfg_float(n_gt[in.ids[k]]));
    put(out, "counts/pred/" + name, cfg_float(n_pred[in.ids[k]]));
  }
  put(out, "counts/images", cfg_float(self.attr("n_images")));
  return out;
}

}  // namespace

void add_summary_method(ClassBuilder& ns) {
  ns.method("summarize", &summarize, py::arg("self"),
            "The Chamfer metric dictionary of everything added since the last reset; changes nothing.");
}

}  // namespace trazel::linescore
