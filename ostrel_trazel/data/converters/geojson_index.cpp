// Box index over the parent lines for the tiled emission: each line's
// bounding box in the buckets of a uniform grid; a query returns, in
// ascending order, every line whose box meets the query box (contact counts).
#include <algorithm>
#include <cmath>

#include "geojson.h"

namespace trazel::geoconv {

namespace {
constexpr int64_t kMaxCellsPerAxis = 1024;
}

BoxIndex::BoxIndex(std::vector<Box> boxes, double W, double H, double cell) : boxes_(std::move(boxes)) {
  if (boxes_.empty()) return;
  const double w = std::max(W, 1.0), h = std::max(H, 1.0);
  cell_ = std::max({cell, w / kMaxCellsPerAxis, h / kMaxCellsPerAxis, 1.0});
  nx_ = static_cast<int64_t>(std::ceil(w / cell_));
  ny_ = static_cast<int64_t>(std::ceil(h / cell_));
  buckets_.assign(static_cast<size_t>(nx_ * ny_), {});
  seen_.assign(boxes_.size(), 0);
  for (size_t i = 0; i < boxes_.size(); ++i) {
    const Box& b = boxes_[i];
    if (!(b[0] <= b[2] && b[1] <= b[3])) continue;  // NaN box: meets nothing
    for (int64_t cy = cell_of(b[1], ny_); cy <= cell_of(b[3], ny_); ++cy)
      for (int64_t cx = cell_of(b[0], nx_); cx <= cell_of(b[2], nx_); ++cx)
        buckets_[static_cast<size_t>(cy * nx_ + cx)].push_back(static_cast<int64_t>(i));
  }
}

// Cell of a coordinate, clamped into the grid: clamping keeps every pair of
// overlapping intervals on overlapping cell ranges.
int64_t BoxIndex::cell_of(double v, int64_t n) const {
  if (!(v > 0.0)) return 0;  // also NaN
  const double c = std::floor(v / cell_);
  return c >= static_cast<double>(n - 1) ? n - 1 : static_cast<int64_t>(c);
}

std::vector<int64_t> BoxIndex::query(const Box& q) {
  std::vector<int64_t> out;
  if (boxes_.empty() || !(q[0] <= q[2] && q[1] <= q[3])) return out;
  ++stamp_;
  for (int64_t cy = cell_of(q[1], ny_); cy <= cell_of(q[3], ny_); ++cy)
    for (int64_t cx = cell_of(q[0], nx_); cx <= cell_of(q[2], nx_); ++cx)
      for (int64_t i : buckets_[static_cast<size_t>(cy * nx_ + cx)]) {
        if (seen_[static_cast<size_t>(i)] == stamp_) continue;
        seen_[static_cast<size_t>(i)] = stamp_;
        const Box& b = boxes_[static_cast<size_t>(i)];
        if (b[0] <= q[2] && b[2] >= q[0] && b[1] <= q[3] && b[3] >= q[1]) out.push_back(i);
      }
  std::stable_sort(out.begin(), out.end());
  return out;
}

}  // namespace trazel::geoconv
