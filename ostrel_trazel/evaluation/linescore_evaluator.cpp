// LinescoreEvaluator: settings, the accumulated state in plain containers,
// reset and the middle threshold. Matching and the summary live in their own
// files.
#include <algorithm>
#include <cmath>

#include "linescore.h"

namespace trazel::linescore {
namespace {

// The thresholds as sorted, distinct floats (NaN last, one NaN kept). A
// repeated value would feed the same record lists twice.
py::tuple sorted_thresholds(py::handle given) {
  // None is refused here because it cannot be iterated; an iterable that yields nothing is refused
  // after the loop instead.
  if (given.is_none()) raise_value("at least one threshold is required");
  std::vector<double> values;
  for (py::handle v : py::reinterpret_borrow<py::iterable>(given)) values.push_back(cfg_float(v));
  if (values.empty()) raise_value("at least one threshold is required");
  // NaN is set aside before sorting because it has no order against other numbers and would break
  // the comparison the sort relies on. For example (10, 5, nan, 5) becomes (5, 10, nan).
  std::vector<double> finite_or_inf, out;
  bool any_nan = false;
  for (double v : values) {
    if (std::isnan(v))
      any_nan = true;
    else
      finite_or_inf.push_back(v);
  }
  std::stable_sort(finite_or_inf.begin(), finite_or_inf.end());
  // Sorting has put equal values next to each other, so comparing with the last kept value is
  // enough to drop repeats.
  for (double v : finite_or_inf)
    if (out.empty() || out.back() != v) out.push_back(v);
  if (any_nan) out.push_back(std::nan(""));
  py::tuple t(out.size());
  for (size_t i = 0; i < out.size(); ++i) t[i] = py::float_(out[i]);
  return t;
}

// A generator is neither sequence, mapping nor set, so it returns false here and sorted_thresholds
// finds out by iterating whether it is empty. An error raised by the length call is cleared and
// reads as "not empty".
bool is_empty_collection(py::handle v) {
  if (!PySequence_Check(v.ptr()) && !PyMapping_Check(v.ptr()) && !PyAnySet_Check(v.ptr())) return false;
  Py_ssize_t n = PyObject_Length(v.ptr());
  if (n < 0) {
    PyErr_Clear();
    return false;
  }
  return n == 0;
}

// The numbers, the unit and the emptiness of the thresholds are checked before the first attribute
// is written, so a refusal at that stage leaves self untouched.
void init(py::object self, py::object labelspace, py::object thresholds, py::object unit, py::object n_samples,
          py::object score_thresh, py::object frechet_samples) {
  py::int_ n = arg_pyint(n_samples, "n_samples");
  double st = arg_float(score_thresh, "score_thresh");
  py::object fs = frechet_samples.is_none() ? py::object(py::none()) : py::object(arg_pyint(frechet_samples, "frechet_samples"));
  std::string u = arg_str(unit, "unit");
  if (u != "px" && u != "m") raise_value("unit must be 'px' or 'm', got " + repr_of(unit));
  if (thresholds.is_none() || is_empty_collection(thresholds)) raise_value("at least one threshold is required");
  self.attr("labelspace") = labelspace;
  self.attr("thresholds") = sorted_thresholds(thresholds);
  self.attr("unit") = unit;
  self.attr("n_samples") = n;
  self.attr("score_thresh") = py::float_(st);
  // Without a count of its own, the Frechet distance uses n_samples, which lets matching reuse the
  // lines it has already resampled for the Chamfer distance.
  self.attr("frechet_samples") = fs.is_none() ? py::object(n) : fs;
  py::list ids;
  for (py::handle c : py::reinterpret_borrow<py::iterable>(labelspace.attr("classes"))) ids.append(c.attr("id"));
  self.attr("class_ids") = ids;
  // This must come last, since reset builds its containers from class_ids and thresholds.
  self.attr("reset")();
}

py::object middle_threshold(py::object self) {
  py::object t = self.attr("thresholds");
  // The division rounds down, so an even count gives the upper of the two middle values: (5, 10,
  // 20) gives 10 and (5, 10, 20, 40) gives 20.
  return t[py::int_(py::len(t) / 2)];
}

// Each id gets a list of its own when lists are asked for; a shared one would mix the records of
// different classes. A repeated id ends up with a single entry.
py::dict per_class(const py::tuple& ids, bool lists) {
  py::dict d;
  for (py::handle c : ids) d[c] = lists ? py::object(py::list()) : py::object(py::int_(0));
  return d;
}

void reset(py::object self) {
  // A tuple of the ids, so that hashing them cannot change what is walked.
  py::tuple ids = self.attr("class_ids");
  py::tuple thresholds = self.attr("thresholds");
  self.attr("n_images") = py::int_(0);
  self.attr("n_gt") = per_class(ids, false);
  self.attr("n_pred") = per_class(ids, false);
  // Keys pair the class id with the threshold object itself. Matching and the summary look records
  // up with the same objects, which matters for NaN because it does not compare equal even to
  // itself.
  py::dict scores, tps, dist;
  for (py::handle c : ids) {
    for (py::handle t : thresholds) {
      py::tuple key = py::make_tuple(c, t);
      scores[key] = py::list();
      tps[key] = py::list();
      dist[key] = py::list();
    }
  }
  // New containers replace the old ones instead of being emptied in place, so a reference taken
  // before the reset still holds the earlier records.
  self.attr("_scores") = scores;
  self.attr("_tps") = tps;
  self.attr("_tp_dist") = dist;
  self.attr("_endpoint") = per_class(ids, true);
  self.attr("_frechet") = per_class(ids, true);
}

}  // namespace

void def_evaluator(py::module_& m) {
  ClassBuilder ns(m, "LinescoreEvaluator", py::tuple(),
                  "Chamfer average precision of predicted polylines against ground truth, per class and "
                  "distance threshold, with pooled precision, recall and F1 and distance statistics.");
  py::tuple default_thresholds = py::make_tuple(5.0, 10.0, 20.0);
  ns.method("__init__", &init, py::arg("self"), py::arg("labelspace"), py::arg("thresholds") = default_thresholds,
            py::arg("unit") = "px", py::arg("n_samples") = 100, py::arg("score_thresh") = 0.3,
            py::arg("frechet_samples") = py::none());
  ns.property("middle_threshold", &middle_threshold,
              "thresholds[len(thresholds) // 2]: the threshold whose true positives feed the distance statistics.");
  ns.method("reset", &reset, py::arg("self"), "Empties the accumulated counts and records; settings stay.");
  add_matching_methods(ns);
  add_summary_method(ns);
  ns.build();
}

}  // namespace trazel::linescore
