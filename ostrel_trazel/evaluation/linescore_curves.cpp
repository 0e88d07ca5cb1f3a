// Dense resampling stacks, Chamfer distance matrices, precision/recall curves
// and their 101-point interpolated average precision.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "linescore.h"

namespace trazel::linescore {
namespace {

py::object np_attr(const char* name) { return import_attr("numpy", name); }

// NumPy's ordering for sorted search: NaN above every number.
inline bool np_less(double a, double b) { return a < b || (b != b && a == a); }

// numpy.searchsorted(arr, keys, side="left") for ascending keys, including
// its narrowing from one key to the next (which settles the result for an
// array that is not sorted).
std::vector<size_t> searchsorted_left(const double* arr, size_t n, const double* keys, size_t nk) {
  // Each answer is the first index whose element is not below the key, or n when all are. With arr
  // {0.5, 0.5, 1.0} and key 0.5, mid 1 and then mid 0 both pull hi down, giving 0.
  std::vector<size_t> out(nk);
  size_t lo = 0, hi = n;
  // Starting from the first key itself makes the first comparison false, so the first search
  // covers the whole range 0 to n.
  double last = nk ? keys[0] : 0.0;
  for (size_t k = 0; k < nk; ++k) {
    const double key = keys[k];
    // A larger key cannot land before the previous answer, so lo stays and only the upper end
    // reopens. An equal or smaller key restarts at 0 and stops just past the previous answer.
    if (np_less(last, key)) {
      hi = n;
    } else {
      lo = 0;
      hi = hi < n ? hi + 1 : n;
    }
    last = key;
    while (lo < hi) {
      const size_t mid = lo + ((hi - lo) >> 1);
      if (np_less(arr[mid], key))
        lo = mid + 1;
      else
        hi = mid;
    }
    out[k] = lo;
  }
  return out;
}

}  // namespace

std::vector<size_t> score_order(const std::vector<double>& scores) {
  std::vector<size_t> order;
  order.reserve(scores.size());
  // NaN scores are kept out of the sort because they compare false with everything, which breaks
  // the strict weak ordering std::stable_sort requires. Scores {0.2, NaN, 0.9, 0.9} give the order
  // 2, 3, 0, 1.
  for (size_t i = 0; i < scores.size(); ++i)
    if (!std::isnan(scores[i])) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  for (size_t i = 0; i < scores.size(); ++i)
    if (std::isnan(scores[i])) order.push_back(i);
  return order;
}

namespace {

// ------------------------------------------------------ Python faces

py::object dense_stack(py::object lines, py::object n_samples) {
  const Py_ssize_t L = PyObject_Length(lines.ptr());
  if (L < 0) raise_pending();
  py::int_ n = arg_pyint(n_samples, "n_samples");
  py::object f64 = np_attr("float64");
  // np.stack raises on an empty list, so the empty result is built directly, with the sample count
  // kept in its shape.
  if (L == 0) return np_attr("zeros")(py::make_tuple(0, n, 2), py::arg("dtype") = f64);
  py::list samples;
  py::object resample = geometry_fns().resample_dense;
  for (py::handle line : lines) samples.append(resample(line, n));
  return np_attr("stack")(samples).attr("astype")(f64);
}

SampleStack stack_from_array(const F64Array& a, const char* name) {
  // At least one sample per line is required because the Chamfer means divide by the sample count.
  if (a.ndim() != 3 || a.shape(2) != 2 || a.shape(1) < 1)
    raise_value(std::string("chamfer_matrix: ") + name + " must be (L, S, 2) with S >= 1, got " +
                shape_str(shape_of(a)));
  SampleStack s;
  s.n = a.shape(1);
  const size_t L = static_cast<size_t>(a.shape(0)), per = static_cast<size_t>(s.n);
  // Relies on Pt being exactly two doubles, x then y, and on the array being contiguous in row
  // order. The points are then copied, so the stack does not depend on the array's lifetime.
  const Pt* d = reinterpret_cast<const Pt*>(a.data());
  s.pts.assign(d, d + L * per);
  // The boxes stay at zero: size() counts them, but chamfer_rows never reads their values.
  // scaled_chamfer_rows prunes by box, so a stack built here must not be passed to it.
  s.box.resize(L);
  s.finite.resize(L);
  for (size_t i = 0; i < L; ++i) {
    bool finite = true;
    for (size_t k = 0; k < per; ++k) finite = finite && std::isfinite(d[i * per + k].x) && std::isfinite(d[i * per + k].y);
    s.finite[i] = finite;
  }
  return s;
}

py::array_t<double> chamfer_matrix(py::object a, py::object b) {
  const Py_ssize_t P = PyObject_Length(a.ptr());
  if (P < 0) raise_pending();
  const Py_ssize_t G = PyObject_Length(b.ptr());
  if (G < 0) raise_pending();
  // Returns before the conversion, so an empty list, which has no (L, S, 2) shape, is accepted and
  // still yields a (P, G) result.
  if (P == 0 || G == 0) return py::array_t<double>({static_cast<py::ssize_t>(P), static_cast<py::ssize_t>(G)});
  SampleStack sa = stack_from_array(as_f64(a), "a");
  SampleStack sb = stack_from_array(as_f64(b), "b");
  // The matrix is sized by the stacks themselves: an object's len() need not
  // match the array it converts to.
  py::array_t<double> out({static_cast<py::ssize_t>(sa.size()), static_cast<py::ssize_t>(sb.size())});
  std::vector<double> d;
  {
    // Only the C++ copies in sa, sb and d are touched while the lock is released; the NumPy buffer
    // is filled after it is held again.
    py::gil_scoped_release nogil;
    chamfer_rows(sa, sb, d);
  }
  std::copy(d.begin(), d.end(), out.mutable_data());
  return out;
}

py::tuple pr_curve(py::object scores, py::object tps, py::object n_gt) {
  F64Array s = as_f64(scores);
  py::array_t<bool, py::array::c_style | py::array::forcecast> flags(tps);
  const int64_t n = arg_int(n_gt, "n_gt");
  std::vector<double> sv(s.data(), s.data() + s.size());
  std::vector<char> fv(flags.data(), flags.data() + flags.size());
  // pr_curve_core reads one flag per score without a bounds check, so too few flags must be caught
  // here. The index reported is the first one missing in score order: scores {0.1, 0.9, 0.5} with
  // one flag report index 1. Surplus flags are ignored.
  if (fv.size() < sv.size()) {
    for (size_t i : score_order(sv))
      if (i >= fv.size())
        raise_index("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                    std::to_string(fv.size()));
  }
  Curve c = pr_curve_core(sv, fv, n);
  return py::make_tuple(from_vector(c.precision), from_vector(c.recall));
}

void require_1d(const F64Array& a, const char* name) {
  if (a.ndim() != 1)
    raise_value(std::string("interpolated_ap: ") + name + " must be one-dimensional, got " + shape_str(shape_of(a)));
}

double interpolated_ap(py::object precision, py::object recall) {
  F64Array p = as_f64(precision), r = as_f64(recall);
  require_1d(p, "precision");
  require_1d(r, "recall");
  return interpolated_ap_core(p.data(), static_cast<size_t>(p.size()), r.data(), static_cast<size_t>(r.size()));
}

}  // namespace

const std::array<double, kRecallLevels>& recall_grid() {
  static const std::array<double, kRecallLevels> grid = [] {
    std::array<double, kRecallLevels> g{};
    const double step = 1.0 / 100.0;
    // Multiplying k by the step avoids the rounding drift a running sum would build up.
    for (int k = 0; k < kRecallLevels - 1; ++k) g[k] = static_cast<double>(k) * step;
    g[kRecallLevels - 1] = 1.0;
    return g;
  }();
  return grid;
}

Curve pr_curve_core(const std::vector<double>& scores, const std::vector<char>& tps, int64_t n_gt) {
  Curve c;
  const size_t L = scores.size();
  c.precision.resize(L);
  c.recall.resize(L);
  double cum_tp = 0.0, cum_fp = 0.0;
  size_t k = 0;
  // Entry k describes the k + 1 best-scored predictions. Flags {1, 0, 1} in descending score with
  // n_gt 2 give precision 1, 0.5, 0.667 and recall 0.5, 0.5, 1.
  for (size_t i : score_order(scores)) {
    const double tp = tps[i] ? 1.0 : 0.0;
    cum_tp += tp;
    cum_fp += 1.0 - tp;
    c.precision[k] = cum_tp / std::max(cum_tp + cum_fp, 1e-12);
    c.recall[k] = n_gt > 0 ? cum_tp / static_cast<double>(n_gt) : 0.0;
    ++k;
  }
  return c;
}

double interpolated_ap_core(const double* precision, size_t np_, const double* recall, size_t nr) {
  // Also protects the loop below, where np_ - 1 would wrap around for an empty curve.
  if (np_ == 0) return 0.0;
  std::vector<double> p(precision, precision + np_);
  // Running from the end, each precision becomes the highest at its own or any later position: {1,
  // 0.5, 0.667} turns into {1, 0.667, 0.667}.
  for (size_t i = np_ - 1; i-- > 0;) p[i] = std::max(p[i], p[i + 1]);
  const auto& grid = recall_grid();
  std::vector<size_t> idx = searchsorted_left(recall, nr, grid.data(), grid.size());
  double q[kRecallLevels];
  // Levels beyond the highest recall reached count as 0, and the bound also covers a recall array
  // longer than precision. With recall {0.5, 0.5, 1}, the 51 levels up to 0.5 take 1 and the other
  // 50 take 0.667, so the result is about 0.835.
  for (int k = 0; k < kRecallLevels; ++k) q[k] = idx[k] < np_ ? p[idx[k]] : 0.0;
  return numpy_sum(q, kRecallLevels) / static_cast<double>(kRecallLevels);
}

void def_curves(py::module_& m) {
  m.def("dense_stack", &dense_stack, py::arg("lines"), py::arg("n_samples"),
        "(L, n_samples, 2) float64: each line resampled by arc length with resample_dense.");
  m.def("chamfer_matrix", &chamfer_matrix, py::arg("a"), py::arg("b"),
        "(P, G) symmetric mean Chamfer distances between sample stacks a (P, S, 2) and b (G, S', 2).");
  m.def("pr_curve", &pr_curve, py::arg("scores"), py::arg("tps"), py::arg("n_gt"),
        "(precision, recall) cumulated in descending score order, ties in recording order.");
  m.def("interpolated_ap", &interpolated_ap, py::arg("precision"), py::arg("recall"),
        "101-point interpolated AP: precision made monotone and sampled at RECALL_GRID; 0.0 when empty.");
}

}  // namespace trazel::linescore
