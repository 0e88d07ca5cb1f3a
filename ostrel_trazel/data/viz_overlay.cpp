// Polyline overlays: line records drawn with their class colour, vertex
// order, cut ends, vertex numbers and labels; and a training sample's target
// drawn back onto its picture.
//
// Each record is read with the GIL (attributes, vertices, colour, label) and
// then drawn without it; the canvas is private until it is returned, so an
// error at any point leaves the caller with nothing drawn.
#include <cmath>
#include <cstdio>
#include <optional>

#include "arrays.h"
#include "viz.h"

namespace trazel::viz {

namespace {

// format(x, ".2f") as the host writes it (a NaN of either sign is "nan").
std::string two_decimals(double x) {
  if (std::isnan(x)) return "nan";
  int n = std::snprintf(nullptr, 0, "%.2f", x);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), "%.2f", x);
  s.resize(static_cast<size_t>(n));
  return s;
}

struct Options {
  int thickness;  // at least 1
  double dash;
  bool show_order, show_index, show_score, dashed, show_label;
  py::object color;  // None: class colours
};

// One drawable record, read completely before it is drawn.
struct Record {
  Line pts;  // de-duplicated, at least two vertices
  Rgb base;
  bool cut[2] = {false, false};
  std::optional<std::string> label;
};

// Reads record i; std::nullopt when it has fewer than two distinct vertices.
std::optional<Record> read_record(py::handle rec, int64_t i, py::handle labelspace, const Options& o) {
  Record r;
  r.pts = geom::dedupe(to_line(rec.attr("points")));
  if (r.pts.size() < 2) return std::nullopt;
  py::int_ cid = cfg_pyint(attr_or(rec, "category_id", py::int_(0)));
  r.base = rgb_values(o.color.is_none() ? class_color(labelspace, cid) : rgb(o.color));
  py::object cut = attr_or(rec, "cut_ends", py::none());
  if (truth(cut)) {
    r.cut[0] = truth(item_at(cut, 0));
    r.cut[1] = truth(item_at(cut, 1));
  }
  if (o.show_label) {
    std::string label = py::str(class_name(labelspace, cid)).cast<std::string>() + " n=" + std::to_string(r.pts.size());
    py::object score = attr_or(rec, "score", py::none());
    if (o.show_score && !score.is_none()) label += " s=" + two_decimals(cfg_float(score));
    if (o.show_index) label = "#" + std::to_string(i) + " " + label;
    r.label = std::move(label);
  }
  return r;
}

int radius_of(int thickness) {
  const double r = (static_cast<double>(thickness) + 2.0) * kFP;
  return cv_coord(std::trunc(r), "circle", "radius", 0);
}

void draw_strokes(cv::Mat& img, const Record& r, const Options& o) {
  const size_t nseg = r.pts.size() - 1;
  for (size_t j = 0; j < nseg; ++j) {
    double factor = 1.0;
    if (o.show_order && nseg > 1) {
      const double q = static_cast<double>(j) / static_cast<double>(nseg - 1);
      factor = q * 0.7 + 0.3;
    }
    const cv::Scalar col = scalar(scaled(r.base, factor));
    if (o.dashed) draw_dashed_line(img, r.pts[j], r.pts[j + 1], col, o.thickness, o.dash, o.dash);
    else draw_line(img, r.pts[j], r.pts[j + 1], col, o.thickness);
  }
}

void draw_markers(cv::Mat& img, const Record& r, const Options& o) {
  const cv::Scalar base = scalar(r.base);
  if (o.show_order) {
    draw_arrow_head(img, r.pts[r.pts.size() - 2], r.pts.back(), base, o.thickness);
    const int radius = radius_of(o.thickness);
    const cv::Point centre = fixed_point(r.pts[0], "circle", "center");
    cv::circle(img, centre, radius, base, -1, cv::LINE_AA, kShift);
    cv::circle(img, centre, radius, cv::Scalar(0, 0, 0), 1, cv::LINE_AA, kShift);
  }
  const double half = static_cast<double>(o.thickness) + 3.0;
  for (int end = 0; end < 2; ++end) {
    if (!r.cut[end]) continue;
    const Pt& p = end == 0 ? r.pts.front() : r.pts.back();
    cv::Point a = fixed_point({p.x - half, p.y - half}, "rectangle", "pt1");
    cv::Point b = fixed_point({p.x + half, p.y + half}, "rectangle", "pt2");
    cv::rectangle(img, a, b, base, 1, cv::LINE_AA, kShift);
  }
}

void draw_texts(cv::Mat& img, const Record& r, const Options& o, int64_t w, int64_t h) {
  const cv::Scalar base = scalar(r.base);
  auto at = [&](Pt p, const std::string& text, double scale) {
    const auto xy = text_origin(p, w, h, text, scale);
    return cv::Point(clamp_int(xy.first), clamp_int(xy.second));
  };
  if (o.show_index)
    for (size_t k = 0; k < r.pts.size(); ++k) {
      const std::string text = std::to_string(k);
      draw_text(img, text, at(r.pts[k], text, 0.35), base, 0.35);
    }
  if (r.label) draw_text(img, *r.label, at(r.pts[0], *r.label, 0.45), base, 0.45);
}

}  // namespace

py::array draw_polylines(py::object img, py::object lines, py::object labelspace, py::object thickness,
                         py::object show_order, py::object show_index, py::object show_score, py::object dashed,
                         py::object color, py::object show_label) {
  Options o;
  o.thickness = clamp_int(std::max<int64_t>(1, arg_int(thickness, "thickness")));
  o.show_order = truth(show_order);
  o.show_index = truth(show_index);
  o.show_score = truth(show_score);
  o.dashed = truth(dashed);
  o.show_label = truth(show_label);
  o.color = color;
  o.dash = std::max(6.0, 4.0 * o.thickness);

  py::array canvas = ensure_rgb_u8(img);
  if (canvas.ndim() < 2)
    raise_value("not enough values to unpack (expected 2, got " + std::to_string(canvas.ndim()) + ")");
  const int64_t h = canvas.shape(0), w = canvas.shape(1);
  std::optional<cv::Mat> mat;  // made at the first record drawn, as cv2 would see the canvas

  PyObject* it = PyObject_GetIter(lines.ptr());
  if (!it) raise_pending();
  py::object iter = py::reinterpret_steal<py::object>(it);
  int64_t i = 0;
  while (PyObject* next = PyIter_Next(iter.ptr())) {
    py::object rec = py::reinterpret_steal<py::object>(next);
    std::optional<Record> r = read_record(rec, i++, labelspace, o);
    if (!r) continue;
    if (!mat) mat = mat_over(canvas, "line", "img", true);
    nogil([&] {
      draw_strokes(*mat, *r, o);
      draw_markers(*mat, *r, o);
      draw_texts(*mat, *r, o, w, h);
    });
  }
  if (PyErr_Occurred()) raise_pending();
  return canvas;
}

py::object render_sample(py::module_ m, py::object image, py::object target, py::object labelspace,
                         py::object frame_wh, py::kwargs kw) {
  arg_dict(target, "target");
  arg_tuple(frame_wh, "frame_wh");
  py::object lines = m.attr("target_to_lines")(target, labelspace, frame_wh);
  if (!lines.is_none() && !PyList_Check(lines.ptr()))
    raise_type("target_to_lines must return a list, got " + type_name(lines));
  return m.attr("draw_polylines")(image, lines, labelspace, **kw);
}

}  // namespace trazel::viz
