// Chamfer non-maximum suppression: a greedy walk in descending score in which
// a line closer than the threshold to a kept line of its class is dropped.
//
// Each line is resampled once, on its first comparison, and its samples serve
// every later pair; postprocess_chamfer.cpp decides a pair. The decoder's walk
// first compares vertex boxes, which rejects most pairs before either line is
// resampled.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arrays.h"
#include "postprocess.h"
#include "pyargs.h"

namespace trazel {
namespace post {

namespace {

using geom::Line;
using geom::Pt;

// Above this many samples held at once, the public walk resamples per pair
// instead of keeping every line's samples.
constexpr int64_t kSampleBudget = int64_t(1) << 24;

// The vertices' box grown by the rounding that interpolation may add, so that
// it holds every sample of the line: two such boxes far enough apart reject a
// pair before either line is resampled.
struct VertexBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool ok = false;
};

VertexBox vertex_box(const Line& p) {
  VertexBox b;
  if (p.empty()) return b;
  double x0 = p[0].x, x1 = x0, y0 = p[0].y, y1 = y0, big = 0.0;
  for (const Pt& q : p) {
    if (!(std::fabs(q.x) <= kMaxCoord && std::fabs(q.y) <= kMaxCoord)) return b;
    x0 = std::min(x0, q.x);
    x1 = std::max(x1, q.x);
    y0 = std::min(y0, q.y);
    y1 = std::max(y1, q.y);
    big = std::max({big, std::fabs(q.x), std::fabs(q.y)});
  }
  const double pad = 1e-12 * big;
  b.x0 = x0 - pad;
  b.y0 = y0 - pad;
  b.x1 = x1 + pad;
  b.y1 = y1 + pad;
  b.ok = true;
  return b;
}

bool boxes_apart(const VertexBox& a, const VertexBox& b, double limit) {
  if (!a.ok || !b.ok) return false;
  const double dx = std::max({0.0, a.x0 - b.x1, b.x0 - a.x1});
  const double dy = std::max({0.0, a.y0 - b.y1, b.y0 - a.y1});
  return std::sqrt(dx * dx + dy * dy) > limit;
}

}  // namespace

std::vector<size_t> suppress_lines(const std::vector<Line>& lines, const std::vector<int64_t>& classes,
                                   double thresh) {
  std::vector<size_t> kept;
  const size_t count = lines.size();
  if (!(thresh > 0) || count <= 1) {
    for (size_t i = 0; i < count; ++i) kept.push_back(i);
    return kept;
  }
  const bool bounded = thresh >= kMinThresh && thresh < kMaxCoord;
  const double limit = thresh * (1.0 + kMargin);
  std::vector<VertexBox> boxes(count);
  if (bounded)
    for (size_t i = 0; i < count; ++i) boxes[i] = vertex_box(lines[i]);
  // Lines are resampled on their first comparison that the boxes leave open.
  std::vector<Pt> buffer(count * kNmsSamples);
  std::vector<double> rows(2 * count * kNmsSamples);
  std::vector<SampledLine> samples(count);
  std::vector<char> sampled(count, 0);
  auto samples_of = [&](size_t i) -> const SampledLine& {
    if (!sampled[i]) {
      samples[i] = sample_line(lines[i].data(), lines[i].size(), kNmsSamples, buffer.data() + i * kNmsSamples,
                               rows.data() + 2 * i * kNmsSamples);
      sampled[i] = 1;
    }
    return samples[i];
  };
  for (size_t i = 0; i < count; ++i) {
    bool duplicate = false;
    for (size_t j : kept) {
      if (classes[j] != classes[i]) continue;
      if (bounded && boxes_apart(boxes[j], boxes[i], limit)) continue;
      if (within_chamfer(samples_of(j), samples_of(i), thresh)) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) kept.push_back(i);
  }
  return kept;
}

// ------------------------------------------------------- public walk

namespace {

// One item of the public walk: its points read and converted on its first
// comparison, then reused.
struct WalkItem {
  py::object item;
  py::object category;
  py::object points;  // the looked-up value, empty until read
  bool converted = false;
  Line line;
  std::vector<Pt> buffer;
  std::vector<double> rows;
  SampledLine sampled;
};

py::object dict_entry(py::handle d, const char* key) {
  py::str k(key);
  PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
  if (!v) {
    if (PyErr_Occurred()) raise_pending();
    throw py::key_error(key);
  }
  return py::reinterpret_borrow<py::object>(v);
}

bool same_class(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!r) raise_pending();
  return truth(py::reinterpret_steal<py::object>(r));
}

class Walk {
 public:
  Walk(double thresh, int64_t n, size_t count)
      : thresh_(thresh), n_(n), keep_samples_(n <= kSampleBudget / std::max<int64_t>(1, count)) {}

  bool duplicate(WalkItem& kept, WalkItem& cand) {
    if (!kept.points) kept.points = dict_entry(kept.item, "points");
    if (!cand.points) cand.points = dict_entry(cand.item, "points");
    if (n_ <= 0) raise_value("chamfer_distance: n_samples must be >= 1, got " + std::to_string(n_));
    convert(kept);
    convert(cand);
    if (!keep_samples_) return geom::chamfer_distance(kept.line, cand.line, n_) < thresh_;
    return within_chamfer(kept.sampled, cand.sampled, thresh_);
  }

 private:
  void convert(WalkItem& w) {
    if (w.converted) return;
    w.line = to_line(w.points);
    if (keep_samples_ && !w.line.empty()) {
      w.buffer.resize(static_cast<size_t>(n_));
      w.rows.resize(2 * static_cast<size_t>(n_));
      w.sampled = sample_line(w.line.data(), w.line.size(), n_, w.buffer.data(), w.rows.data());
    }
    w.converted = true;
  }

  double thresh_;
  int64_t n_;
  bool keep_samples_;
};

}  // namespace

py::list chamfer_nms(py::object dets, py::object thresh, py::object n_samples) {
  py::list items = arg_list(dets, "dets");
  const double t = arg_float(thresh, "thresh");
  const int64_t n = arg_int(n_samples, "n_samples");
  // A snapshot, so that code run by comparisons cannot pull items away.
  py::list snapshot = list_snapshot(items);
  const size_t count = static_cast<size_t>(PyList_GET_SIZE(snapshot.ptr()));
  if (t <= 0 || count <= 1) return snapshot;

  std::vector<WalkItem> walk(count);
  std::vector<size_t> kept;
  Walk pairs(t, n, count);
  for (size_t i = 0; i < count; ++i) {
    WalkItem& cand = walk[i];
    cand.item = snapshot[i];
    if (!PyDict_CheckExact(cand.item.ptr())) raise_kind("chamfer_nms items", "a dict", cand.item);
    cand.category = dict_entry(cand.item, "category_id");
    bool duplicate = false;
    for (size_t j : kept) {
      if (!same_class(walk[j].category, cand.category)) continue;
      if (pairs.duplicate(walk[j], cand)) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) kept.push_back(i);
  }
  py::list out;
  for (size_t j : kept) out.append(walk[j].item);
  return out;
}

}  // namespace post
}  // namespace trazel
