// Drawing polylines one pixel wide onto (optionally downsampled) 8-bit masks,
// and elliptical dilation of a mask by a radius.
#include <climits>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "rastergrade.h"

namespace trazel::rastergrade {
namespace {

constexpr double kClamp = 1000000.0;

// ceil(v / ds) for ds >= 1, raised to at least 1.
int64_t canvas_side(int64_t v, int64_t ds) { return v > 0 ? (v - 1) / ds + 1 : 1; }

// The item of size_wh at i, read as an integer.
int64_t frame_member(const py::tuple& t, Py_ssize_t i, const char* name) {
  if (i >= static_cast<Py_ssize_t>(t.size())) raise_index("tuple index out of range");
  return arg_int(t[i], name);
}

bool dilatable_depth(const py::dtype& dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (dt.byteorder() == '>') return false;
  return (kind == 'u' && (size == 1 || size == 2)) || (kind == 'i' && size == 2) ||
         (kind == 'f' && (size == 4 || size == 8));
}

int cv_depth(const py::dtype& dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'u') return size == 1 ? CV_8U : CV_16U;
  if (kind == 'i') return CV_16S;
  return size == 4 ? CV_32F : CV_64F;
}

// OpenCV's binding reads an int, alone or in a tuple of numbers, as a C long
// without checking the conversion: past that range it leaves the overflow
// pending and returns a result anyway, which the host turns into a
// SystemError. Such a number is refused here as OpenCV refuses what it
// cannot read, with its own error kind.
void refuse_unreadable_ints(py::handle mask) {
  auto check = [](py::handle v) {
    if (!PyLong_Check(v.ptr())) return;
    PyLong_AsLong(v.ptr());
    if (!PyErr_Occurred()) return;
    py::error_already_set overflow;
    raise_cv2(cv::Exception(cv::Error::StsBadArg, std::string("src is not a number OpenCV can read: ") +
                                                      overflow.value().attr("args")[py::int_(0)].cast<std::string>(),
                            "dilate", "", -1));
  };
  if (!PyTuple_Check(mask.ptr())) return check(mask);
  py::tuple t = py::reinterpret_borrow<py::tuple>(mask);
  for (py::handle v : t)
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) return;  // not read as numbers at all
  for (py::handle v : t) check(v);
}

// OpenCV's own handling (and errors) for anything the direct path does not
// take: other element types, more dimensions, empty arrays, non-arrays.
py::object dilate_through_cv2(py::object mask, int64_t r) {
  refuse_unreadable_ints(mask);
  // The element never needs to be wider than the mask it slides over. OpenCV
  // reads a one-dimensional mask as one column and a number as a 4 x 1 one;
  // what NumPy cannot shape OpenCV refuses, so the smallest element does.
  py::object cv2 = refs().cv2;
  int64_t cap = 1;
  try {
    const bool umat = py::isinstance(mask, cv2.attr("UMat"));
    py::tuple shape = import_attr("numpy", "shape")(umat ? mask.attr("get")() : mask);
    if (shape.size() >= 2) cap = std::max<int64_t>(1, arg_int(shape[0], "h") + arg_int(shape[1], "w"));
    if (shape.size() == 1) cap = 1 + std::max<int64_t>(0, arg_int(shape[0], "n"));
    if (shape.size() == 0) cap = 5;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  const int64_t k = 2 * std::min(r, cap) + 1;
  py::object kernel = cv2.attr("getStructuringElement")(cv2.attr("MORPH_ELLIPSE"), py::make_tuple(k, k));
  return cv2.attr("dilate")(mask, kernel);
}

// Every pixel of the result would see every pixel of the source: the
// result is the source's maximum everywhere.
bool covers_whole(int64_t r, int h, int w) { return r >= static_cast<int64_t>(h) + w; }

py::object dilate_mask(py::object mask, py::object radius) {
  const int64_t r = arg_int(radius, "radius");
  if (r <= 0) return mask;
  if (!py::isinstance<py::array>(mask)) return dilate_through_cv2(mask, r);
  py::array given = py::reinterpret_borrow<py::array>(mask);
  if (given.ndim() != 2 || given.size() == 0 || !dilatable_depth(given.dtype())) return dilate_through_cv2(mask, r);
  py::array src = py::array::ensure(given, py::array::c_style);
  const int h = static_cast<int>(src.shape(0)), w = static_cast<int>(src.shape(1));
  if (src.shape(0) > INT_MAX || src.shape(1) > INT_MAX) return dilate_through_cv2(mask, r);
  py::array out(src.dtype(), std::vector<py::ssize_t>{src.shape(0), src.shape(1)});
  const int depth = cv_depth(src.dtype());
  cv::Mat in(h, w, depth, const_cast<void*>(src.data()));
  cv::Mat res(h, w, depth, out.mutable_data());
  const bool integral = depth != CV_32F && depth != CV_64F;
  try {
    py::gil_scoped_release nogil;
    if (integral && covers_whole(r, h, w)) {
      double lo = 0, hi = 0;
      cv::minMaxLoc(in, &lo, &hi);
      res.setTo(cv::Scalar(hi));
    } else {
      const int64_t rr = std::min<int64_t>(r, static_cast<int64_t>(h) + w);
      cv::dilate(in, res, ellipse_kernel(static_cast<int>(rr)));
    }
  } catch (const cv::Exception& e) {
    raise_cv2(e);
  }
  return std::move(out);
}

py::array_t<uint8_t> rasterize_lines_mask(py::object lines, py::object size_wh, py::object downsample) {
  arg_tuple(size_wh, "size_wh");
  const int64_t ds = effective_downsample(downsample);
  Frame f = read_frame(size_wh, ds);
  py::array_t<uint8_t> mask = new_mask(f);
  std::vector<DrawLine> todo;
  for (py::handle line : py::reinterpret_borrow<py::iterable>(lines))
    if (auto d = read_draw_line(line, f)) todo.push_back(std::move(*d));
  cv::Mat canvas = mat_of(mask);
  {
    py::gil_scoped_release nogil;
    for (const DrawLine& d : todo) draw(canvas, d);
  }
  return mask;
}

}  // namespace

int64_t effective_downsample(py::handle downsample) {
  const int64_t ds = arg_int(downsample, "downsample");
  return ds > 1 ? ds : 1;
}

Frame read_frame(py::handle size_wh, int64_t ds) {
  py::tuple t = arg_tuple(size_wh, "size_wh");
  const int64_t W = frame_member(t, 0, "size_wh[0]");
  const int64_t H = frame_member(t, 1, "size_wh[1]");
  const int64_t w = canvas_side(W, ds), h = canvas_side(H, ds);
  if (w > INT_MAX || h > INT_MAX)
    raise_value("size_wh " + repr_of(size_wh) + " at downsample " + std::to_string(ds) +
                " gives a canvas wider than OpenCV allows");
  Frame f;
  f.w = static_cast<int>(w);
  f.h = static_cast<int>(h);
  f.ds = ds;
  return f;
}

std::optional<DrawLine> read_draw_line(py::handle line, const Frame& f) {
  F64Array a = as_f64(line);
  const py::ssize_t n = a.size();
  if (n % 2) raise_value("cannot reshape array of size " + std::to_string(n) + " into shape (2)");
  if (n == 0) return std::nullopt;
  const double* v = a.data();
  for (py::ssize_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return std::nullopt;
  DrawLine d;
  const double ds = static_cast<double>(f.ds);
  for (py::ssize_t i = 0; i < n; i += 2) {
    auto cell = [&](double c) { return static_cast<int>(std::min(kClamp, std::max(-kClamp, std::floor(c / ds)))); };
    d.pts.emplace_back(cell(v[i]), cell(v[i + 1]));
  }
  if (d.pts.size() == 1) d.pts.push_back(d.pts.front());
  int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
  for (const cv::Point& p : d.pts) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  d.x0 = std::max(x0, 0);
  d.y0 = std::max(y0, 0);
  d.x1 = std::min(x1, f.w - 1);
  d.y1 = std::min(y1, f.h - 1);
  return d;
}

void draw(cv::Mat& canvas, const DrawLine& line) {
  const cv::Point* pts = line.pts.data();
  const int n = static_cast<int>(line.pts.size());
  cv::polylines(canvas, &pts, &n, 1, false, cv::Scalar(1), 1, cv::LINE_8, 0);
}

py::array_t<uint8_t> new_mask(const Frame& f) {
  py::array_t<uint8_t> mask({static_cast<py::ssize_t>(f.h), static_cast<py::ssize_t>(f.w)});
  std::memset(mask.mutable_data(), 0, static_cast<size_t>(f.h) * static_cast<size_t>(f.w));
  return mask;
}

cv::Mat mat_of(py::array_t<uint8_t>& mask) {
  return cv::Mat(static_cast<int>(mask.shape(0)), static_cast<int>(mask.shape(1)), CV_8U, mask.mutable_data());
}

cv::Mat ellipse_kernel(int r) { return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1)); }

void def_raster(py::module_& m) {
  m.def("rasterize_lines_mask", &rasterize_lines_mask, py::arg("lines"), py::arg("size_wh"),
        py::arg("downsample") = 1,
        "A new (ceil(H / ds), ceil(W / ds)) uint8 mask with 1 on every pixel that a line passes "
        "(8-connected, one pixel wide); lines with no vertex or a non-finite value are skipped.");
  m.def("dilate_mask", &dilate_mask, py::arg("mask"), py::arg("radius"),
        "The mask dilated by an elliptical element of radius canvas pixels; radius <= 0 returns mask itself.");
}

}  // namespace trazel::rastergrade
