// The direction-invariant Frechet distance computed the plain way (two passes
// over the coupling table, one per direction of b, a fresh pair of rows per
// call), beside the core's frechet_dir_invariant. bench/linescore.py builds
// this file together with csrc/geometry.cpp, with the core's compiler flags,
// and times both over the same pairs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry.h"

namespace {

using trazel::geom::Line;
using trazel::geom::Pt;

bool any_nan(const Line& p) {
  return std::any_of(p.begin(), p.end(), [](const Pt& v) { return std::isnan(v.x) || std::isnan(v.y); });
}

double plain_frechet(const Line& a, const Line& b, int64_t n) {
  if (a.empty() || b.empty()) return std::numeric_limits<double>::infinity();
  const Line sa = trazel::geom::resample_dense(a, n), sb = trazel::geom::resample_dense(b, n);
  if (any_nan(sa) || any_nan(sb)) return std::numeric_limits<double>::quiet_NaN();
  return trazel::geom::two_pass_frechet(sa.data(), sb.data(), sa.size());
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
