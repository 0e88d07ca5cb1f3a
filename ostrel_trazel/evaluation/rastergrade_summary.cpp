// The pixel metric dictionary of a PixelPRF, the ratio and F1 rules behind
// it, and one-call scoring of a single image.
#include <cmath>
#include <limits>

#include "rastergrade.h"

namespace trazel::rastergrade {
namespace {

// Marks a metric as undefined, which callers can tell apart from a true score of 0.0. It starts in
// ratio when a denominator is not positive and passes through f1 unchanged.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failure, so only a pending Python
// error makes it a failure.
double as_double(py::handle v) {
  double x = PyFloat_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) raise_pending();
  return x;
}

// Compares and converts the Python numbers themselves, so large integer counts are not first
// squeezed into a C++ integer. For example 3 over 4 gives 0.75, and 0 over 0 gives NaN.
double ratio(py::handle num, py::handle den) {
  // The comparison yields 1 for true, 0 for false and -1 for an error. The last two both enter
  // this branch, and the pending error separates them.
  if (PyObject_RichCompareBool(den.ptr(), py::int_(0).ptr(), Py_GT) != 1) {
    if (PyErr_Occurred()) raise_pending();
    return kNaN;
  }
  return as_double(num) / as_double(den);
}

double f1(double p, double r) {
  if (std::isnan(p) || std::isnan(r)) return kNaN;
  // The test on the sum avoids 0/0 when both inputs are zero. With p = 0.5 and r = 1.0 the result
  // is 1.0 / 1.5, about 0.667.
  return p + r > 0.0 ? (2.0 * p) * r / (p + r) : 0.0;
}

std::string name_of(py::handle self, py::handle bucket) {
  py::int_ id = arg_pyint(bucket, "bucket");
  py::object names = self.attr("class_names");
  if (PyDict_CheckExact(names.ptr())) {
    // The lookup returns a borrowed reference. Null without a pending error just means the id has
    // no name, and the id's own digits are used instead.
    PyObject* v = PyDict_GetItemWithError(names.ptr(), id.ptr());
    if (!v && PyErr_Occurred()) raise_pending();
    return v ? py::str(v) : py::str(id);
  }
  // A map the caller put in place of the accumulator's own: `names[id] if id in names`.
  const int has = PySequence_Contains(names.ptr(), id.ptr());
  if (has < 0) raise_pending();
  return has ? py::str(names[id]) : py::str(id);
}

// Expects exactly four counters: the precision numerator and denominator, then the same for
// recall. Counters (3, 4, 1, 2) give precision 0.75, recall 0.5 and F1 0.6.
void put_triple(py::dict& out, const std::string& prefix, py::handle counters) {
  std::vector<py::object> c = unpack_exact(counters, 4);
  const double p = ratio(c[0], c[1]), r = ratio(c[2], c[3]);
  out[py::str(prefix + "precision")] = py::float_(p);
  out[py::str(prefix + "recall")] = py::float_(r);
  out[py::str(prefix + "f1")] = py::float_(f1(p, r));
}

py::dict summarize(py::object self) {
  py::dict out;
  py::object counts = self.attr("counts");
  py::int_ all(kAll);
  put_triple(out, "pixel/", counts[all]);
  if (!truth(self.attr("per_class"))) return out;
  py::list ids;
  // The ids are gathered before any class is scored, so the lookups and naming below, which may
  // run Python code, happen outside this iteration over counts.
  for (py::handle k : counts) {
    int ne = PyObject_RichCompareBool(k.ptr(), all.ptr(), Py_NE);
    if (ne < 0) raise_pending();
    if (ne) ids.append(k);
  }
  // Sorting makes the order of the output keys independent of the order in which classes were
  // first counted.
  ids.attr("sort")();
  for (py::handle b : ids) {
    py::object counters = counts[b];
    // Ids that share a name also share their three keys, so the values of the last id in sorted
    // order remain.
    put_triple(out, "pixel/" + name_of(self, b) + "/", counters);
  }
  return out;
}

py::dict pixel_prf(py::object cls, py::object preds, py::object gts, py::object size_wh, py::object tol_px,
                   py::object score_thresh, py::object downsample, py::object per_class, py::object class_names) {
  // The checks and conversions up to the constructor call run before an accumulator exists, so a
  // wrong kind of argument fails before any scoring.
  arg_tuple(size_wh, "size_wh");
  py::object names = arg_dict_or_none(class_names, "class_names");
  const double tol = arg_float(tol_px, "tol_px");
  const double st = arg_float(score_thresh, "score_thresh");
  py::int_ ds = arg_pyint(downsample, "downsample");
  py::object acc = cls(py::arg("tol_px") = tol, py::arg("score_thresh") = st, py::arg("downsample") = ds,
                       py::arg("per_class") = py::bool_(truth(per_class)), py::arg("class_names") = names);
  acc.attr("add")(preds, gts, size_wh);
  return acc.attr("summarize")();
}

}  // namespace

void def_ratio_f1(py::module_& m) {
  m.def(
      "_ratio",
      [](py::object num, py::object den) { return ratio(arg_pyint(num, "num"), arg_pyint(den, "den")); },
      py::arg("num"), py::arg("den"), "num / den as doubles when den > 0, else NaN.");
  m.def(
      "_f1", [](py::object p, py::object r) { return f1(arg_float(p, "p"), arg_float(r, "r")); }, py::arg("p"),
      py::arg("r"), "F1 of precision p and recall r: NaN when either is NaN, 0.0 when they sum to zero.");
}

void add_summary_methods(ClassBuilder& ns) {
  ns.method("_name", [](py::object self, py::object bucket) { return name_of(self, bucket); }, py::arg("self"),
            py::arg("bucket"));
  ns.method("summarize", &summarize, py::arg("self"),
            "The pixel metric dictionary of everything added since the last reset; changes nothing.");
}

void def_pixel_prf_function(py::module_& m) {
  // The class is looked up once and captured by the lambda, so PixelPRF must already be in the
  // module when this runs. Rebinding the module attribute later does not change what pixel_prf
  // builds.
  py::object cls = m.attr("PixelPRF");
  m.def(
      "pixel_prf",
      [cls](py::object preds, py::object gts, py::object size_wh, py::object tol_px, py::object score_thresh,
            py::object downsample, py::object per_class, py::object class_names) {
        return pixel_prf(cls, preds, gts, size_wh, tol_px, score_thresh, downsample, per_class, class_names);
      },
      py::arg("preds"), py::arg("gts"), py::arg("size_wh"), py::arg("tol_px") = 5.0, py::arg("score_thresh") = 0.3,
      py::arg("downsample") = 1, py::arg("per_class") = true, py::arg("class_names") = py::none(),
      "The pixel metric dictionary of one image (a new PixelPRF, one add, its summary).");
}

}  // namespace trazel::rastergrade
