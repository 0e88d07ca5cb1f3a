// A uniform grid over bounding boxes: the sweep that keeps the pairwise tests
// of duplicate suppression and join candidates near-linear in the fragments.
#include <algorithm>
#include <cmath>

#include "stitch.h"

namespace trazel::stitch {
namespace {

constexpr double kMaxCellIndex = 1e9;   // cell numbers stay well inside int32
constexpr int64_t kMaxCellsPerBox = 4096;

bool finite_box(const Box& b) {
  return std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]);
}

// The median of the boxes' larger side: about one box per cell and axis.
double typical_extent(const std::vector<Box>& boxes) {
  std::vector<double> ext;
  ext.reserve(boxes.size());
  for (const Box& b : boxes)
    if (finite_box(b)) ext.push_back(std::max(b[2] - b[0], b[3] - b[1]));
  if (ext.empty()) return 0.0;
  auto mid = ext.begin() + static_cast<std::ptrdiff_t>(ext.size() / 2);
  std::nth_element(ext.begin(), mid, ext.end());
  return *mid;
}

uint64_t cell_key(int64_t cx, int64_t cy) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(cx))) << 32) |
         static_cast<uint32_t>(static_cast<int32_t>(cy));
}

}  // namespace

BoxGrid::BoxGrid(const std::vector<Box>& boxes, double margin, size_t max_id)
    : margin_(std::max(margin, 0.0)), stamp_(max_id, 0) {
  // A NaN or infinite margin lets every pair overlap: nothing to prune.
  prune_ = std::isfinite(margin);
  double cell = std::max(typical_extent(boxes), margin_);
  cell_ = (std::isfinite(cell) && cell > 0) ? cell : 1.0;
}

// Cells touched by b grown by `grow`, and `pad` more cells on every side.
BoxGrid::CellRange BoxGrid::cells_of(const Box& b, double grow, int pad) const {
  CellRange r{0, 0, 0, 0, false};
  if (!finite_box(b)) return r;
  double fx0 = std::floor((b[0] - grow) / cell_) - pad, fx1 = std::floor((b[2] + grow) / cell_) + pad;
  double fy0 = std::floor((b[1] - grow) / cell_) - pad, fy1 = std::floor((b[3] + grow) / cell_) + pad;
  for (double f : {fx0, fx1, fy0, fy1})
    if (!(std::abs(f) < kMaxCellIndex)) return r;
  r = {static_cast<int64_t>(fx0), static_cast<int64_t>(fy0), static_cast<int64_t>(fx1), static_cast<int64_t>(fy1),
       true};
  if ((r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1) > kMaxCellsPerBox) r.bounded = false;
  return r;
}

void BoxGrid::insert(int id, const Box& b) {
  all_.push_back(id);
  if (!prune_) return;
  CellRange r = cells_of(b, margin_, 0);
  if (!r.bounded) {
    everywhere_.push_back(id);
    return;
  }
  for (int64_t cx = r.x0; cx <= r.x1; ++cx)
    for (int64_t cy = r.y0; cy <= r.y1; ++cy) cells_[cell_key(cx, cy)].push_back(id);
}

void BoxGrid::hit(int id) {
  if (stamp_[static_cast<size_t>(id)] == tick_) return;
  stamp_[static_cast<size_t>(id)] = tick_;
  hits_.push_back(id);
}

const std::vector<int>& BoxGrid::query(const Box& b) {
  if (!prune_) return all_;
  // One extra cell on every side of the query's cells, so that rounding in
  // the caller's comparisons can never fall between two cells.
  CellRange r = cells_of(b, 0.0, 1);
  if (!r.bounded) return all_;
  if (++tick_ == 0) {
    std::fill(stamp_.begin(), stamp_.end(), 0);
    tick_ = 1;
  }
  hits_.clear();
  for (int64_t cx = r.x0; cx <= r.x1; ++cx)
    for (int64_t cy = r.y0; cy <= r.y1; ++cy) {
      auto it = cells_.find(cell_key(cx, cy));
      if (it == cells_.end()) continue;
      for (int id : it->second) hit(id);
    }
  for (int id : everywhere_) hit(id);
  return hits_;
}

}  // namespace trazel::stitch
