// Deciding whether two sampled lines are duplicates: chamfer_samples(kept,
// cand) < thresh, where chamfer_samples is the routine behind
// geometry.chamfer_distance, so every decision equals the one that function
// gives on the same samples.
//
// Most pairs are decided on bounds instead of the full quadratic distance:
// the gap between the sample boxes (every nearest-sample distance is at least
// that); then the nearest-sample distances summed coarse to fine, stopped as
// soon as the partial sum alone passes the threshold, or, when the whole sum
// is taken, its mean compared with the threshold. A bound decides only when it
// clears the threshold by a relative margin far above the rounding error of a
// mean of sample distances; the rest goes to chamfer_samples itself.
#include <algorithm>
#include <cmath>
#include <limits>

#include "postprocess.h"

namespace trazel {
namespace post {

namespace {

using geom::Pt;

constexpr double kInf = std::numeric_limits<double>::infinity();

void set_box(SampledLine& s) {
  double x0 = s.xs[0], x1 = x0, y0 = s.ys[0], y1 = y0;
  for (size_t i = 0; i < s.count; ++i) {
    const double x = s.xs[i], y = s.ys[i];
    if (!(std::fabs(x) <= kMaxCoord && std::fabs(y) <= kMaxCoord)) return;  // NaN fails too
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  s.x0 = x0;
  s.y0 = y0;
  s.x1 = x1;
  s.y1 = y1;
  s.boxed = true;
}

double box_gap(const SampledLine& a, const SampledLine& b) {
  const double dx = std::max({0.0, a.x0 - b.x1, b.x0 - a.x1});
  const double dy = std::max({0.0, a.y0 - b.y1, b.y0 - a.y1});
  return std::sqrt(dx * dx + dy * dy);
}

// Distance from (qx, qy) to the nearest sample of `other`. Four running
// minima over contiguous x and y rows break the dependency chain; a minimum
// is exact, so the result is the plain loop's.
inline double nearest_dist(double qx, double qy, const SampledLine& other) {
  double b0 = kInf, b1 = kInf, b2 = kInf, b3 = kInf;
  const double* xs = other.xs;
  const double* ys = other.ys;
  const size_t n = other.count;
  auto d2 = [&](size_t j) {
    const double dx = xs[j] - qx, dy = ys[j] - qy;
    return dx * dx + dy * dy;
  };
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const double e0 = d2(j), e1 = d2(j + 1), e2 = d2(j + 2), e3 = d2(j + 3);
    b0 = e0 < b0 ? e0 : b0;
    b1 = e1 < b1 ? e1 : b1;
    b2 = e2 < b2 ? e2 : b2;
    b3 = e3 < b3 ? e3 : b3;
  }
  for (; j < n; ++j) {
    const double e = d2(j);
    b0 = e < b0 ? e : b0;
  }
  return std::sqrt(std::min(std::min(b0, b1), std::min(b2, b3)));
}

// Sum of a's nearest-sample distances to b, visiting a's samples coarse to
// fine (last, then every step-th, halving the step) so that a far-apart pair
// passes `stop` after a few samples; infinite once the sum passes it.
double nearest_sum(const SampledLine& a, const SampledLine& b, double stop) {
  const size_t n = a.count;
  double sum = nearest_dist(a.xs[n - 1], a.ys[n - 1], b);
  if (sum > stop) return kInf;
  size_t top = 1;
  while (top * 2 < n) top *= 2;
  for (size_t step = top; step >= 1; step /= 2) {
    const size_t first = step == top ? 0 : step;
    const size_t stride = step == top ? step : 2 * step;
    for (size_t i = first; i < n - 1; i += stride) {
      sum += nearest_dist(a.xs[i], a.ys[i], b);
      if (sum > stop) return kInf;
    }
  }
  return sum;
}

// The Chamfer distance of a and b from the bounds' own sums, or infinity
// once it surely exceeds `limit` (either direction's partial sum is a lower
// bound of it).
double chamfer_estimate(const SampledLine& a, const SampledLine& b, double limit) {
  const double na = static_cast<double>(a.count), nb = static_cast<double>(b.count);
  const double sum_a = nearest_sum(a, b, 2.0 * limit * na);
  if (sum_a == kInf) return kInf;
  const double mean_a = sum_a / na;
  const double sum_b = nearest_sum(b, a, (2.0 * limit - mean_a) * nb);
  if (sum_b == kInf) return kInf;
  return 0.5 * (mean_a + sum_b / nb);
}

}  // namespace

SampledLine sample_line(const Pt* p, size_t count, int64_t n, Pt* out, double* rows) {
  SampledLine s;
  if (count == 0) return s;
  geom::resample_dense_into(p, count, n, out);
  const size_t m = static_cast<size_t>(n);
  for (size_t i = 0; i < m; ++i) {
    rows[i] = out[i].x;
    rows[m + i] = out[i].y;
  }
  s.samples = out;
  s.xs = rows;
  s.ys = rows + m;
  s.count = m;
  set_box(s);
  return s;
}

bool within_chamfer(const SampledLine& kept, const SampledLine& cand, double thresh) {
  if (kept.count == 0 || cand.count == 0) return false;  // infinitely far
  if (kept.boxed && cand.boxed && thresh >= kMinThresh && thresh < kMaxCoord) {
    const double above = thresh * (1.0 + kMargin);
    if (box_gap(kept, cand) > above) return false;
    const double estimate = chamfer_estimate(kept, cand, above);
    if (estimate > above) return false;
    if (estimate < thresh * (1.0 - kMargin)) return true;
  }
  return geom::chamfer_samples(kept.samples, kept.count, cand.samples, cand.count) < thresh;
}

}  // namespace post
}  // namespace trazel
