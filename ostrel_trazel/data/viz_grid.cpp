// Chip-grid outlines, thumbnails scaled to a long side, and scaled vertices.
#include <climits>
#include <cmath>
#include <optional>

#include "arrays.h"
#include "viz.h"

namespace trazel::viz {

namespace {

// A host int as an OpenCV coordinate, or cv2's error for `arg` of `func`.
int coord_of(py::handle v, const char* func, const char* arg, int index) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  // A coordinate of -1 is legal, so it counts as a failure only with a host error pending. A host
  // int too large for long long also gives -1, but sets the flag without an error and is refused
  // by the range test below.
  if (x == -1 && PyErr_Occurred()) raise_pending();
  if (overflow || x > INT_MAX || x < INT_MIN)
    throw_cv_arg(func, std::string("Can't parse '") + arg + "'. Sequence item with index " + std::to_string(index) +
                           " has a wrong type");
  return static_cast<int>(x);
}

// The sum is made on host ints, so it cannot wrap; coord_of applies the int range only when a
// result becomes a coordinate.
py::object plus(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) raise_pending();
  return py::reinterpret_steal<py::object>(r);
}
py::object plus(py::handle a, long long b) { return plus(a, py::int_(b)); }

}  // namespace

py::array draw_grid(py::object img, py::object origins, py::object chip, py::object color, py::object thickness,
                    py::object show_index) {
  py::int_ side = arg_pyint(chip, "chip");
  const int t = clamp_int(arg_int(thickness, "thickness"));
  const bool numbered = truth(show_index);
  py::array out = ensure_rgb_u8(img);
  const Rgb col = rgb_values(rgb(color));
  std::optional<cv::Mat> canvas;

  PyObject* it = PyObject_GetIter(origins.ptr());
  if (!it) raise_pending();
  py::object iter = py::reinterpret_steal<py::object>(it);
  int64_t k = 0;
  // Windows are cheap integer outlines: each is drawn as soon as it is read.
  while (PyObject* next = PyIter_Next(iter.ptr())) {
    py::object origin = py::reinterpret_steal<py::object>(next);
    std::vector<py::object> xy = unpack_exact(origin, 2);
    py::object x0 = cfg_pyint(xy[0]), y0 = cfg_pyint(xy[1]);
    // cv::rectangle includes both corners, hence the -1: a chip of 256 at x 0 ends at 255, and a
    // neighbour starting at 256 shares no column with it.
    py::object far = plus(side, -1);
    py::object x1 = plus(x0, far), y1 = plus(y0, far);
    cv::Point a(coord_of(x0, "rectangle", "pt1", 0), coord_of(y0, "rectangle", "pt1", 1));
    cv::Point b(coord_of(x1, "rectangle", "pt2", 0), coord_of(y1, "rectangle", "pt2", 1));
    // Wrapped once, after the first window's coordinates have passed. With no origins mat_over is
    // not called and the converted picture is returned undrawn.
    if (!canvas) canvas = mat_over(out, "rectangle", "img", true);
    cv::rectangle(*canvas, a, b, scalar(col), t, cv::LINE_8, 0);
    if (numbered) {
      cv::Point org(coord_of(plus(x0, 4), "putText", "org", 0), coord_of(plus(y0, 14), "putText", "org", 1));
      draw_text(*canvas, std::to_string(k), org, scalar(col), 0.4);
    }
    ++k;
  }
  // PyIter_Next gives null both at the end and on an error in the iterator, so only this check
  // tells a finished grid from a broken one.
  if (PyErr_Occurred()) raise_pending();
  return out;
}

py::tuple scale_to_long_side(py::object img, py::object long_side) {
  std::optional<int64_t> bound;
  if (!long_side.is_none()) bound = arg_int(long_side, "long_side");
  py::object shape = img.attr("shape");
  std::vector<py::object> hw = unpack_exact(shape[py::slice(0, 2, 1)], 2);
  const int64_t h = clamp_int64(cfg_pyint(hw[0])), w = clamp_int64(cfg_pyint(hw[1]));
  const int64_t longer = std::max(h, w);
  // With no bound, a bound of 0, or a picture that already fits, the caller's own object comes
  // back with scale 1.0; pictures are not enlarged.
  if (!bound || *bound == 0 || longer <= *bound) return py::make_tuple(img, 1.0);

  const double s = static_cast<double>(*bound) / static_cast<double>(longer);
  auto side = [&](int64_t n) {
    // For 1000 x 333 and a bound of 500, s is 0.5 and the sides are 500 and 166, as the tie 166.5
    // goes to even. A thin side that rounds to 0 is held at 1.
    const double v = std::nearbyint(static_cast<double>(n) * s);  // at most n, since s < 1
    return v < 1.0 ? int64_t(1) : static_cast<int64_t>(v);
  };
  const int64_t nw = side(w), nh = side(h);
  py::object keep;
  cv::Mat src = mat_over(img, "resize", "src", false, &keep);
  py::array a = py::reinterpret_borrow<py::array>(img);
  std::vector<py::ssize_t> shape_out{static_cast<py::ssize_t>(nh), static_cast<py::ssize_t>(nw)};
  if (src.channels() > 1) shape_out.push_back(src.channels());
  py::array out(a.dtype(), shape_out);
  cv::Mat dst = mat_over(out, "resize", "dst", true);
  const uchar* buffer = dst.data;
  nogil([&] { cv::resize(src, dst, cv::Size(static_cast<int>(nw), static_cast<int>(nh)), 0, 0, cv::INTER_AREA); });
  // cv::resize allocates a new buffer when the size or type of dst differs from what it needs. The
  // pixels would then miss the NumPy array behind dst, and an unfilled picture would be returned.
  if (dst.data != buffer) throw std::logic_error("resize did not write into the result array");
  // The scale is the exact ratio, not one recomputed from the rounded sides, so scale_points can
  // apply the same factor to x and y.
  return py::make_tuple(out, s);
}

py::array_t<double> scale_points(py::object points, py::object scale) {
  const double s = arg_float(scale, "scale");
  Line line = to_line(points);
  for (Pt& p : line) {
    p.x *= s;
    p.y *= s;
  }
  return from_line(line);
}

}  // namespace trazel::viz
