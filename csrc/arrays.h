// NumPy arrays at the boundary: read once into contiguous 64-bit buffers,
// return new arrays that alias nothing of the caller's.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

#include "geometry.h"
#include "pyargs.h"

namespace trazel {
namespace py = pybind11;

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Any array-like as a C-contiguous float64 array (the caller's own when it
// already is one: read it, never write it).
inline F64Array as_f64(py::handle obj) { return F64Array(py::reinterpret_borrow<py::object>(obj)); }

// Shape of an array as a vector.
inline std::vector<py::ssize_t> shape_of(const py::array& a) {
  return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

// A vertex sequence as a line: (N, 2) rows, or (N, k > 2) with the extra
// columns dropped, a flat pair as one vertex, any empty input as no vertex.
inline geom::Line to_line(py::handle obj) {
  F64Array a = as_f64(obj);
  geom::Line out;
  if (a.size() == 0) return out;
  py::ssize_t n, k;
  if (a.ndim() == 2 && a.shape(1) >= 2) {
    n = a.shape(0);
    k = a.shape(1);
  } else if (a.ndim() == 1 && a.shape(0) == 2) {
    n = 1;
    k = 2;
  } else {
    raise_value("points must be (N, 2), got " + shape_str(shape_of(a)));
  }
  const double* d = a.data();
  out.resize(static_cast<size_t>(n));
  for (py::ssize_t i = 0; i < n; ++i) out[i] = {d[i * k], d[i * k + 1]};
  return out;
}

// A new (N, 2) float64 array holding the line.
inline py::array_t<double> from_line(const geom::Line& p) {
  py::array_t<double> out({static_cast<py::ssize_t>(p.size()), py::ssize_t(2)});
  if (!p.empty()) std::memcpy(out.mutable_data(), p.data(), p.size() * sizeof(geom::Pt));
  return out;
}

// A new 1-D float64 array.
inline py::array_t<double> from_vector(const std::vector<double>& v) {
  py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(double));
  return out;
}

}  // namespace trazel
