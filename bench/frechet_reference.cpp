// The direction-invariant Frechet distance computed the plain way (two passes
// over the coupling table, one per direction of b, a fresh pair of rows per
// call), beside the core's frechet_dir_invariant. bench/linescore.py builds
// this file together with csrc/geometry.cpp, with the core's compiler flags,
// and times both over the same pairs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "geometry.h"

namespace {

using trazel::geom::Line;
using trazel::geom::Pt;

double plain_pass(const Pt* a, const Pt* b, size_t n, bool flip, std::vector<double>& prev, std::vector<double>& cur) {
  auto bj = [&](size_t j) -> const Pt& { return flip ? b[n - 1 - j] : b[j]; };
  prev.assign(n, 0.0);
  cur.assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const double dx = bj(j).x - a[i].x, dy = bj(j).y - a[i].y;
      const double d = dx * dx + dy * dy;
      double reach;
      if (i == 0 && j == 0) reach = d;
      else if (i == 0) reach = cur[j - 1];
      else if (j == 0) reach = prev[0];
      else reach = std::min({prev[j], prev[j - 1], cur[j - 1]});
      cur[j] = std::max(reach, d);
    }
    std::swap(prev, cur);
  }
  return std::sqrt(prev[n - 1]);
}

bool any_nan(const Line& p) {
  return std::any_of(p.begin(), p.end(), [](const Pt& v) { return std::isnan(v.x) || std::isnan(v.y); });
}

double plain_frechet(const Line& a, const Line& b, int64_t n) {
  if (a.empty() || b.empty()) return std::numeric_limits<double>::infinity();
  const Line sa = trazel::geom::resample_dense(a, n), sb = trazel::geom::resample_dense(b, n);
  if (any_nan(sa) || any_nan(sb)) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> prev, cur;
  const double forward = plain_pass(sa.data(), sb.data(), sa.size(), false, prev, cur);
  const double backward = plain_pass(sa.data(), sb.data(), sa.size(), true, prev, cur);
  return std::min(forward, backward);
}

Line line_at(const double* xy, const int64_t* offsets, int64_t k) {
  const Pt* first = reinterpret_cast<const Pt*>(xy) + offsets[k];
  return Line(first, first + (offsets[k + 1] - offsets[k]));
}

}  // namespace

// The distance of `count` pairs: line k of a has the vertices a_offsets[k]
// to a_offsets[k + 1] of a_xy (x, y interleaved), likewise b. plain != 0
// takes the plain passes, otherwise the core with one reused scratch.
extern "C" void frechet_pairs(int plain, int64_t count, const double* a_xy, const int64_t* a_offsets,
                              const double* b_xy, const int64_t* b_offsets, int64_t n, double* out) {
  trazel::geom::FrechetScratch scratch;
  for (int64_t k = 0; k < count; ++k) {
    const Line a = line_at(a_xy, a_offsets, k), b = line_at(b_xy, b_offsets, k);
    out[k] = plain ? plain_frechet(a, b, n) : trazel::geom::frechet_dir_invariant(a, b, n, scratch);
  }
}
