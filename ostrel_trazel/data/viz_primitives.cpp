// Drawing primitives: anti-aliased sub-pixel segments, dashed segments,
// arrow heads and haloed text on a canvas, with their Python faces.
#include <algorithm>
#include <climits>
#include <cmath>

#include "arrays.h"
#include "viz.h"

namespace trazel::viz {

namespace {

// The host's max(a, b) and min(a, b): the first unless the second lies
// strictly beyond it.
double host_max(double a, double b) { return b > a ? b : a; }
double host_min(double a, double b) { return b < a ? b : a; }

// x + off clamped into [lo, hi] for an integer-valued double x, exactly.
int64_t clamp_offset(double x, int64_t off, int64_t lo, int64_t hi) {
  constexpr double kExact = 4611686018427387904.0;  // 2^62
  if (x >= kExact) return hi;
  if (x <= -kExact) return lo;
  int64_t v = static_cast<int64_t>(x) + off;
  return v < lo ? lo : (v > hi ? hi : v);
}

// Canvas sizes are far below this; it keeps the bounds arithmetic exact.
int64_t bounded(int64_t v) {
  constexpr int64_t kMax = int64_t(1) << 62;
  return v > kMax ? kMax : (v < -kMax ? -kMax : v);
}

// Tells whether a stroke from a to b certainly leaves the canvas untouched,
// so that drawing it may be skipped: a long dashed segment far off the
// canvas would otherwise cost one OpenCV call per dash. Only strokes that
// OpenCV would draw without error are skipped (coordinates well inside the
// fixed-point range, a thickness OpenCV accepts), so errors stay as they were.
class OffCanvas {
 public:
  OffCanvas(const cv::Mat& img, int thickness)
      : enabled_(thickness > 0 && thickness <= kMaxThickness),
        margin_(static_cast<double>(thickness) + 2.0),
        w_(static_cast<double>(img.cols)),
        h_(static_cast<double>(img.rows)) {}
  bool operator()(Pt a, Pt b) const {
    if (!enabled_ || !in_range(a) || !in_range(b)) return false;
    return std::max(a.x, b.x) < -margin_ || std::min(a.x, b.x) > w_ + margin_ || std::max(a.y, b.y) < -margin_ ||
           std::min(a.y, b.y) > h_ + margin_;
  }

 private:
  static constexpr int kMaxThickness = 32767;  // OpenCV's limit for lines
  static constexpr double kSafe = double(INT_MAX) / kFP - 2.0;
  static bool in_range(Pt v) { return std::fabs(v.x) < kSafe && std::fabs(v.y) < kSafe; }  // false for NaN
  bool enabled_;
  double margin_, w_, h_;
};

Pt host_point(py::handle p) { return {cfg_float(item_at(p, 0)), cfg_float(item_at(p, 1))}; }

// A point argument that the host turns into a float64 2-vector.
Pt vector2(py::handle p, const char* name) {
  F64Array a = as_f64(p);
  if (a.size() != 2) raise_value(std::string("_dashed_line: ") + name + " must be a point (x, y), got shape " +
                                 shape_str(shape_of(a)));
  return {a.data()[0], a.data()[1]};
}

int org_coord(py::handle v, int index) {
  if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    throw_cv_arg("putText", "Can't parse 'org'. Sequence item with index " + std::to_string(index) +
                                " has a wrong type");
  int64_t x = clamp_int64(py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr())));
  if (x > INT_MAX || x < INT_MIN)
    throw_cv_arg("putText", "Can't parse 'org'. Sequence item with index " + std::to_string(index) +
                                " has a wrong type");
  return static_cast<int>(x);
}

cv::Point org_arg(const py::tuple& org) {
  if (org.size() != 2)
    throw_cv_arg("putText", "Can't parse 'org'. Expected sequence length 2, got " + std::to_string(org.size()));
  return {org_coord(org[0], 0), org_coord(org[1], 1)};
}

int thickness_arg(py::handle t) { return clamp_int(arg_int(t, "thickness")); }

}  // namespace

// ------------------------------------------------------------------ core

cv::Point fixed_point(Pt p, const char* func, const char* arg) {
  // Both rounded first, so a NaN anywhere wins over a value out of range.
  double x = round_even((p.x - 0.5) * kFP), y = round_even((p.y - 0.5) * kFP);
  return {cv_coord(x, func, arg, 0), cv_coord(y, func, arg, 1)};
}

void draw_line(cv::Mat& img, Pt p, Pt q, const cv::Scalar& color, int thickness) {
  cv::Point a = fixed_point(p, "line", "pt1"), b = fixed_point(q, "line", "pt2");
  cv::line(img, a, b, color, thickness, cv::LINE_AA, kShift);
}

void draw_dashed_line(cv::Mat& img, Pt p, Pt q, const cv::Scalar& color, int thickness, double dash, double gap) {
  const double dx = q.x - p.x, dy = q.y - p.y;
  const double length = std::sqrt(dx * dx + dy * dy);
  if (length <= 1e-9) return;
  const OffCanvas off(img, thickness);
  if (off(p, q)) return;  // every dash lies in the segment's box
  const double ux = dx / length, uy = dy / length;
  // Each dash starts at the running sum of the previous end and the gap; a
  // NaN length ends the walk at once.
  for (double s = 0.0; s < length;) {
    const double e = host_min(s + dash, length);
    const Pt a{p.x + s * ux, p.y + s * uy}, b{p.x + e * ux, p.y + e * uy};
    if (!off(a, b)) draw_line(img, a, b, color, thickness);
    if (!(e + gap > s)) break;  // steps lost in rounding: the walk would never end
    s = e + gap;
  }
}

void draw_arrow_head(cv::Mat& img, Pt before, Pt tip, const cv::Scalar& color, int thickness) {
  double dx = tip.x - before.x, dy = tip.y - before.y;
  const double n = std::sqrt(dx * dx + dy * dy);
  if (n <= 1e-9) return;
  dx /= n;
  dy /= n;
  const double head = host_max(6.0, 3.0 * thickness + 4.0);
  cv::Point a = fixed_point({tip.x - head * dx, tip.y - head * dy}, "arrowedLine", "pt1");
  cv::Point b = fixed_point(tip, "arrowedLine", "pt2");
  cv::arrowedLine(img, a, b, color, thickness, cv::LINE_AA, kShift, 1.0);
}

void draw_text(cv::Mat& img, const std::string& text, cv::Point org, const cv::Scalar& color, double scale) {
  cv::putText(img, text, org, kFont, scale, cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
  cv::putText(img, text, org, kFont, scale, color, 1, cv::LINE_AA);
}

std::pair<int64_t, int64_t> text_origin(Pt p, int64_t img_w, int64_t img_h, const std::string& text, double scale) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, kFont, scale, 1, &baseline);
  const double rx = round_even(p.x), ry = round_even(p.y);
  const int64_t tw = size.width, th = size.height;
  const int64_t hi_x = std::max<int64_t>(2, bounded(img_w) - tw - 2);
  const int64_t lo_y = th + 2, hi_y = std::max<int64_t>(th + 2, bounded(img_h) - 2);
  return {clamp_offset(rx, 4, 2, hi_x), clamp_offset(ry, -4, lo_y, hi_y)};
}

// ------------------------------------------------------- Python faces

py::tuple py_fp(py::handle p) {
  const Pt v = host_point(p);
  const double x = round_even((v.x - 0.5) * kFP), y = round_even((v.y - 0.5) * kFP);
  return py::make_tuple(py::reinterpret_steal<py::int_>(PyLong_FromDouble(x)),
                        py::reinterpret_steal<py::int_>(PyLong_FromDouble(y)));
}

void py_line(py::handle img, py::handle p, py::handle q, py::handle color, py::handle thickness) {
  const int t = thickness_arg(thickness);
  const Pt a = host_point(p), b = host_point(q);
  // Rounded before the canvas is looked at, as the host evaluates arguments.
  fixed_point(a, "line", "pt1");
  fixed_point(b, "line", "pt2");
  cv::Mat canvas = mat_over(img, "line", "img", true);
  const cv::Scalar col = scalar_arg(color, "line");
  nogil([&] { draw_line(canvas, a, b, col, t); });
}

// Far more dashes than any picture has pixels: a dash pattern that small is a
// mistake, and walking it would take hours with the GIL released.
constexpr double kMaxDashes = double(1 << 24);

void py_dashed_line(py::handle img, py::handle p, py::handle q, py::handle color, py::handle thickness,
                    py::handle dash, py::handle gap) {
  const int t = thickness_arg(thickness);
  const double d = arg_float(dash, "dash"), g = arg_float(gap, "gap");
  const Pt a = vector2(p, "p"), b = vector2(q, "q");
  if (g < 0 || d + g <= 0)
    raise_value("_dashed_line: gap must be >= 0 and dash + gap > 0, got dash=" + repr_of(py::float_(d)) +
                ", gap=" + repr_of(py::float_(g)));
  const double length = std::hypot(b.x - a.x, b.y - a.y);
  if (length / (d + g) > kMaxDashes)
    raise_value("_dashed_line: dash + gap of " + repr_of(py::float_(d + g)) + " gives more than " +
                std::to_string(static_cast<long long>(kMaxDashes)) + " dashes on a segment of length " +
                repr_of(py::float_(length)));
  cv::Mat canvas = mat_over(img, "line", "img", true);
  const cv::Scalar col = scalar_arg(color, "line");
  nogil([&] { draw_dashed_line(canvas, a, b, col, t, d, g); });
}

void py_arrow_head(py::handle img, py::handle pts, py::handle color, py::handle thickness) {
  const int t = thickness_arg(thickness);
  const Line line = to_line(pts);
  if (line.size() < 2)
    raise_index("index " + std::string(line.empty() ? "-1" : "-2") + " is out of bounds for axis 0 with size " +
                std::to_string(line.size()));
  cv::Mat canvas = mat_over(img, "arrowedLine", "img", true);
  const cv::Scalar col = scalar_arg(color, "arrowedLine");
  nogil([&] { draw_arrow_head(canvas, line[line.size() - 2], line.back(), col, t); });
}

void py_text(py::handle img, py::handle text, py::handle org, py::handle color, py::handle scale) {
  const std::string s = arg_str(text, "text");
  const py::tuple o = arg_tuple(org, "org");
  const double sc = arg_float(scale, "scale");
  cv::Mat canvas = mat_over(img, "putText", "img", true);
  const cv::Point at = org_arg(o);
  const cv::Scalar col = scalar_arg(color, "putText");
  nogil([&] { draw_text(canvas, s, at, col, sc); });
}

py::tuple py_text_origin(py::handle p, py::handle img_w, py::handle img_h, py::handle text, py::handle scale) {
  const int64_t w = arg_int(img_w, "img_w"), h = arg_int(img_h, "img_h");
  const std::string s = arg_str(text, "text");
  const double sc = arg_float(scale, "scale");
  const auto xy = text_origin(host_point(p), w, h, s, sc);
  return py::make_tuple(xy.first, xy.second);
}

}  // namespace trazel::viz
