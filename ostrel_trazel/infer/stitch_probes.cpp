// Polyline probes: nearest sample, travel directions, unit vectors, boxes.
#include <algorithm>
#include <cmath>

#include "stitch.h"

namespace trazel::stitch {

// Returns distance, arc-length position and an inside flag. The position is worked out from the
// sample index, which takes the n samples to be evenly spaced along a line of the given length.
Nearest nearest_on_samples(Pt p, const Pt* dense, int64_t n, double length) {
  // Distances are compared as the host's argmin compares them: the first
  // smallest wins, and a NaN distance counts as the smallest.
  int64_t best = 0;
  double best_d = 0;
  for (int64_t k = 0; k < n; ++k) {
    double dx = dense[k].x - p.x, dy = dense[k].y - p.y;
    double d = std::sqrt(dx * dx + dy * dy);
    if (std::isnan(d)) {
      best = k;
      best_d = d;
      break;
    }
    // The k == 0 test is needed because best_d starts at 0, which no distance can undercut. The
    // strict comparison keeps the earlier of two equal samples.
    if (k == 0 || d < best_d) {
      best = k;
      best_d = d;
    }
  }
  // With length 10, n 5 and best 2 the position is 10 * 2 / 4 = 5. The max keeps a single sample
  // from dividing by zero; its position is then 0.
  double pos = (length * static_cast<double>(best)) / static_cast<double>(std::max<int64_t>(n - 1, 1));
  return {best_d, pos, 0 < best && best < n - 1};
}

// The length comes from poly rather than dense, since chords between samples cut corners and can
// come out shorter.
Nearest nearest_on_polyline(Pt p, const Line& poly, int64_t n) {
  Line dense = geom::resample_dense(poly, n);
  return nearest_on_samples(p, dense.data(), n, geom::arc_length(poly));
}

Nearest nearest_on_segments(Pt p, const Line& poly, double length) {
  // The position of an end vertex is exactly 0 or the length, also for a
  // point beyond that end, so an end never reads as inside.
  geom::Projection r = geom::project_onto(p, poly);
  // A line of length 0 has no inside, since no position is both above 0 and below 0.
  return {r.dist, r.pos, 0 < r.pos && r.pos < length};
}

// True when kProbeSamples even samples would lie further apart than spacing. A spacing of 0 or
// less turns exact probing off, and testing it first avoids dividing by zero.
bool probed_exactly(double length, double spacing) {
  return spacing > 0 && length / spacing > static_cast<double>(kProbeSamples - 1);  // NaN: false
}

// Makes the same choice as ProbeCache::nearest, but without a cache; the two must stay in step.
Nearest probe(Pt p, const Line& poly, double spacing) {
  double length = geom::arc_length(poly);
  if (probed_exactly(length, spacing)) return nearest_on_segments(p, poly, length);
  return nearest_on_polyline(p, poly, kProbeSamples);
}

// A vector of length 1e-9 or less, or NaN, becomes (0, 0). In continuation its dot product is then
// 0, which reads as an angle of 90 degrees.
Pt unit(Pt v) {
  double n = std::sqrt(v.x * v.x + v.y * v.y);
  if (n > 1e-9) return {v.x / n, v.y / n};
  return {0.0, 0.0};
}

namespace {
// Calling back() on an empty vector is undefined, so the empty line is refused first.
const Pt& last_vertex(const Line& pts) {
  if (pts.empty()) throw py::index_error("index -1 is out of bounds for axis 0 with size 0");
  return pts.back();
}
}  // namespace

// The direction is the chord from the point tangent_len before the end to the end itself. With
// length 10 and tangent_len 16 the start is clamped from -6 to 0, so the chord spans the whole
// line.
Pt travel_direction_at_end(const Line& pts, double tangent_len) {
  double length = geom::arc_length(pts);
  Pt q = geom::point_at_arclength(pts, host_max(length - tangent_len, 0.0));
  const Pt& end = last_vertex(pts);
  return unit({end.x - q.x, end.y - q.y});
}

// The chord is centred on s and clipped to the line. At s = 0 with tangent_len 16 it runs from 0
// to 8, half the usual span.
Pt travel_direction_at(const Line& pts, double s, double tangent_len) {
  double length = geom::arc_length(pts);
  double half = tangent_len / 2;
  Pt a = geom::point_at_arclength(pts, host_max(s - half, 0.0));
  Pt b = geom::point_at_arclength(pts, host_min(s + half, length));
  return unit({b.x - a.x, b.y - a.y});
}

// A box holds its low x and y at 0 and 1, its high x and y at 2 and 3. Boxes exactly margin apart
// still overlap: with margin 24, one ending at x 10 meets one starting at 34.
bool boxes_overlap(const Box& a, const Box& b, double margin) {
  if (a[2] + margin < b[0]) return false;
  if (b[2] + margin < a[0]) return false;
  if (a[3] + margin < b[1]) return false;
  if (b[3] + margin < a[1]) return false;
  return true;
}

Line reversed(const Line& p) { return Line(p.rbegin(), p.rend()); }

// ------------------------------------------------------------ Python face

namespace {

Pt point_of(py::handle v, const char* name) {
  F64Array a = as_f64(v);
  if (a.size() != 2) raise_value(std::string(name) + " must be a point (x, y), got shape " + shape_str(shape_of(a)));
  return {a.data()[0], a.data()[1]};
}

py::array_t<double> vec2(Pt v) {
  py::array_t<double> out(2);
  out.mutable_data()[0] = v.x;
  out.mutable_data()[1] = v.y;
  return out;
}

Box box_of(py::handle b) {
  py::object seq = py::reinterpret_borrow<py::object>(b);
  Box out{};
  for (int k = 0; k < 4; ++k) out[k] = arg_float(seq[py::int_(k)], "box coordinate");
  return out;
}

}  // namespace

// An n of 0 selects the exact segment search. The point and the line are converted before n is
// checked for being negative, so their errors come first.
py::tuple py_nearest_on_polyline(py::object p, py::object poly, py::object n) {
  int64_t count = arg_int(n, "n");
  Pt at = point_of(p, "p");
  Line line = to_line(poly);
  if (count < 0) raise_value("n must be a sample count of at least 1, or 0 for the segments, got " + std::to_string(count));
  Nearest r = count == 0 ? nearest_on_segments(at, line, geom::arc_length(line)) : nearest_on_polyline(at, line, count);
  return py::make_tuple(py::float_(r.dist), py::float_(r.pos), py::bool_(r.inside));
}

py::array_t<double> py_travel_direction_at_end(py::object pts, py::object tangent_len) {
  double t = arg_float(tangent_len, "tangent_len");
  return vec2(travel_direction_at_end(to_line(pts), t));
}

py::array_t<double> py_travel_direction_at(py::object pts, py::object s, py::object tangent_len) {
  double at = arg_float(s, "s");
  double t = arg_float(tangent_len, "tangent_len");
  return vec2(travel_direction_at(to_line(pts), at, t));
}

// Takes the norm over all elements and keeps the input's shape, unlike unit, which handles one Pt.
// A norm of at most 1e-9 gives two zeros whatever the shape.
py::array_t<double> py_unit(py::object v) {
  F64Array a = as_f64(v);
  const double* d = a.data();
  double sq = 0;
  for (py::ssize_t k = 0; k < a.size(); ++k) sq += d[k] * d[k];
  double n = std::sqrt(sq);
  // Written as a negated test so that a NaN norm also lands here.
  if (!(n > 1e-9)) return vec2({0.0, 0.0});
  py::array_t<double> out(shape_of(a));
  double* o = out.mutable_data();
  for (py::ssize_t k = 0; k < a.size(); ++k) o[k] = d[k] / n;
  return out;
}

bool py_boxes_overlap(py::object a, py::object b, py::object margin) {
  double m = arg_float(margin, "margin");
  return boxes_overlap(box_of(a), box_of(b), m);
}

}  // namespace trazel::stitch
