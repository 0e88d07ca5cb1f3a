// Metric arithmetic of the summary: threshold spelling in metric keys,
// precision/recall/F1 from counts, and NaN-propagating means and medians.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "linescore.h"

namespace trazel::linescore {
namespace {

// Stands for "undefined", such as a precision without predictions, to keep it apart from a real 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NumPy's pairwise summation: eight running sums per block of at most 128
// values, blocks halved recursively.
double pairwise(const double* v, size_t n) {
  // Too few values to fill the eight running sums, so they are added from left to right.
  if (n < 8) {
    double r = 0.0;
    for (size_t i = 0; i < n; ++i) r += v[i];
    return r;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = v[j];
    size_t i = 8;
    // Takes whole groups of eight only. For n = 20 the loop covers indices 8 to 15 and the last
    // four values are added after the running sums are joined.
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += v[i + j];
    // The bracketing is part of the result: adding the eight sums in another order could round
    // differently.
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += v[i];
    return res;
  }
  size_t half = n / 2;
  // The split is rounded down to a multiple of eight so that the left part fills whole groups: 300
  // values split into 144 and 156, not 150 and 150.
  half -= half % 8;
  return pairwise(v, half) + pairwise(v + half, n - half);
}

// The elements of a list as doubles, the way float() reads them.
std::vector<double> list_values(py::handle values) {
  py::list l = arg_list(values, "values");
  // A snapshot: float() may run code that changes the caller's list.
  py::tuple items = py::reinterpret_steal<py::tuple>(PyList_AsTuple(l.ptr()));
  if (!items) raise_pending();
  std::vector<double> out;
  out.reserve(items.size());
  for (py::handle v : items) out.push_back(cfg_float(v));
  return out;
}

// The host's true division of two Python ints: exact, correctly rounded.
double int_ratio(const py::int_& num, const py::int_& den) {
  PyObject* q = PyNumber_TrueDivide(num.ptr(), den.ptr());
  if (!q) raise_pending();
  double r = PyFloat_AsDouble(q);
  Py_DECREF(q);
  return r;
}

// Guards the divisions in py_prf: a zero or negative denominator gives NaN there instead of a
// Python ZeroDivisionError.
bool positive(const py::int_& v) { return PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GT) == 1; }

double f1_of(double p, double r) {
  if (std::isnan(p) || std::isnan(r)) return kNaN;
  // When both are 0 the formula would be 0/0, so F1 is set to 0. For p = 0.75 and r = 0.5 it gives
  // 0.75 / 1.25 = 0.6.
  return p + r > 0.0 ? 2.0 * p * r / (p + r) : 0.0;
}

py::tuple py_prf(py::object tp, py::object fp, py::object n_gt) {
  py::int_ t = arg_pyint(tp, "tp"), f = arg_pyint(fp, "fp"), n = arg_pyint(n_gt, "n_gt");
  // Added as Python integers, so counts beyond 64 bits still work; prf_counts is the fixed-width
  // counterpart used by the summary.
  PyObject* sum = PyNumber_Add(t.ptr(), f.ptr());
  if (!sum) raise_pending();
  py::int_ seen = py::reinterpret_steal<py::int_>(sum);
  double p = positive(seen) ? int_ratio(t, seen) : kNaN;
  double r = positive(n) ? int_ratio(t, n) : kNaN;
  return py::make_tuple(p, r, f1_of(p, r));
}

}  // namespace

// Adding to 0.0 turns a sum of negative zeros into plain zero and leaves other sums as they are.
double numpy_sum(const double* v, size_t n) { return 0.0 + pairwise(v, n); }

double mean_or_nan(const std::vector<double>& v) {
  if (v.empty()) return kNaN;
  // There is no separate NaN test because a NaN value carries through the sum into the mean.
  return numpy_sum(v.data(), v.size()) / static_cast<double>(v.size());
}

// Takes its own copy because the selection below reorders the values.
double median_or_nan(std::vector<double> v) {
  if (v.empty()) return kNaN;
  // NaN has to be ruled out first, since it would break the ordering nth_element depends on.
  for (double x : v)
    if (std::isnan(x)) return kNaN;
  const size_t mid = v.size() / 2;
  // Only a partial sort: afterwards nothing before mid is larger than v[mid], so the lower middle
  // value is the maximum of that front part. For {4, 1, 3, 2} the upper is 3, the lower is 2 and
  // the median is 2.5.
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  const double upper = v[mid];
  if (v.size() % 2) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + mid);
  return (lower + upper) / 2.0;
}

std::string format_threshold_text(double t) {
  if (std::isnan(t)) return "nan";  // C would write -nan for a negative NaN
  char buf[64];
  // Trailing zeros are dropped and large values switch to an exponent: 0.50 gives 0.5 and 1234567
  // gives 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", t);
  return buf;
}

PRF prf_counts(int64_t tp, int64_t fp, int64_t n_gt) {
  const int64_t seen = tp + fp;
  double p = seen > 0 ? static_cast<double>(tp) / static_cast<double>(seen) : kNaN;
  double r = n_gt > 0 ? static_cast<double>(tp) / static_cast<double>(n_gt) : kNaN;
  return {p, r, f1_of(p, r)};
}

void def_metrics(py::module_& m) {
  m.def("format_threshold",
        [](py::object t) { return format_threshold_text(arg_float(t, "t")); }, py::arg("t"),
        "The threshold as metric keys spell it: general notation, six significant digits (5.0 gives '5').");
}

void def_private_metrics(py::module_& m) {
  m.def("_nanmean", [](py::object values) { return mean_or_nan(list_values(values)); }, py::arg("values"),
        "Mean of a list; NaN for an empty list or when a value is NaN.");
  m.def("_nanmedian", [](py::object values) { return median_or_nan(list_values(values)); }, py::arg("values"),
        "Median of a list; NaN for an empty list or when a value is NaN.");
  m.def("_prf", &py_prf, py::arg("tp"), py::arg("fp"), py::arg("n_gt"),
        "(precision, recall, F1) of the counts; NaN for an empty denominator, F1 0.0 when both are 0.");
}

}  // namespace trazel::linescore
