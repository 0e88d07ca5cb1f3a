// Host copies of model outputs and their probabilities.
#include <cmath>
#include <vector>

#include "arrays.h"
#include "postprocess.h"
#include "pyargs.h"

namespace trazel {
namespace post {

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

}  // namespace

py::object to_numpy(py::handle x) {
  py::module_ np = numpy();
  py::object v = py::reinterpret_borrow<py::object>(x);
  if (py::object detach = attr_or(v, "detach")) {
    v = detach();
    if (py::object cpu = attr_or(v, "cpu")) v = cpu();
    if (py::object as_float = attr_or(v, "float")) {
      v = as_float();
      v = v.attr("numpy")();
    } else {
      v = np.attr("asarray")(v);
    }
  }
  return np.attr("asarray")(v, py::arg("dtype") = np.attr("float32"));
}

// 1 / (1 + exp(-x)) where x >= 0, exp(x) / (1 + exp(x)) elsewhere: the
// exponential only ever sees values <= 0 (or NaN), so nothing overflows. It is
// NumPy's own exp, so the values equal those of the same formula in NumPy.
template <class T>
py::array_t<double> sigmoid_of(const T* src, const std::vector<py::ssize_t>& shape) {
  py::array_t<double> out(shape);
  double* dst = out.mutable_data();
  const py::ssize_t n = out.size();
  {
    py::gil_scoped_release nogil;
    for (py::ssize_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(src[i]);
      dst[i] = x >= 0 ? -x : x;
    }
  }
  numpy().attr("exp")(out, py::arg("out") = out);
  {
    py::gil_scoped_release nogil;
    for (py::ssize_t i = 0; i < n; ++i) {
      const double e = dst[i];
      dst[i] = static_cast<double>(src[i]) >= 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
    }
  }
  return out;
}

py::array_t<double> sigmoid(py::handle x) {
  F64Array v = as_f64(x.attr("astype")(numpy().attr("float64")));
  return sigmoid_of(v.data(), std::vector<py::ssize_t>(v.shape(), v.shape() + v.ndim()));
}

py::array_t<double> sigmoid_f32(const F32Array& x) {
  return sigmoid_of(x.data(), std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
}

}  // namespace post
}  // namespace trazel
