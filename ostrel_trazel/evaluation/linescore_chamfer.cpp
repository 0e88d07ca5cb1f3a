// Symmetric mean Chamfer distances between densely resampled lines.
//
// A pair's distance is 0.5 * (forward + backward), forward the mean over the
// first line's samples of the distance to the nearest sample of the second,
// backward the reverse. Nearest distances are found on squared distances
// (the square root is monotone, so the minimum is the same) and the means
// use NumPy's summation, so values agree bit for bit with an array
// implementation of the same formula.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "linescore.h"

namespace trazel::linescore {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// NumPy's minimum: the first NaN met stays.
inline void nan_min(double& m, double v) {
  if (m == m && !(v >= m)) m = v;
}

std::array<double, 4> sample_box(const Pt* p, size_t n, bool& finite) {
  double x0 = kInf, y0 = kInf, x1 = -kInf, y1 = -kInf;
  finite = true;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(p[i].x) || !std::isfinite(p[i].y)) finite = false;
    x0 = std::min(x0, p[i].x);
    x1 = std::max(x1, p[i].x);
    y0 = std::min(y0, p[i].y);
    y1 = std::max(y1, p[i].y);
  }
  return {x0, y0, x1, y1};
}

// Smallest distance between any point of box a and any point of box b.
double box_gap(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const double dx = std::max({0.0, b[0] - a[2], a[0] - b[2]});
  const double dy = std::max({0.0, b[1] - a[3], a[1] - b[3]});
  return std::sqrt(dx * dx + dy * dy);
}

double mean_of_roots(std::vector<double>& sq, size_t n) {
  for (size_t i = 0; i < n; ++i) sq[i] = std::sqrt(sq[i]);
  return numpy_sum(sq.data(), n) / static_cast<double>(n);
}

// Squared nearest distances in both directions for finite samples, where
// no NaN can arise and the minimum is exact in any order.
void finite_minima(const Pt* a, size_t na, const Pt* b, size_t nb, ChamferScratch& scratch) {
  double* row = scratch.row.data();
  double* col = scratch.col.data();
#ifdef __SSE2__
  std::vector<double>& bx = scratch.bx;
  std::vector<double>& by = scratch.by;
  bx.resize(nb);
  by.resize(nb);
  for (size_t t = 0; t < nb; ++t) {
    bx[t] = b[t].x;
    by[t] = b[t].y;
  }
  const size_t pairs = nb & ~size_t(1);
  // Two samples of a against two of b per step: two independent running
  // minima, one load and store of the column minima for both rows.
  size_t s = 0;
  for (; s + 1 < na; s += 2) {
    const __m128d ax0 = _mm_set1_pd(a[s].x), ay0 = _mm_set1_pd(a[s].y);
    const __m128d ax1 = _mm_set1_pd(a[s + 1].x), ay1 = _mm_set1_pd(a[s + 1].y);
    __m128d m0 = _mm_set1_pd(kInf), m1 = m0;
    for (size_t t = 0; t < pairs; t += 2) {
      const __m128d x = _mm_loadu_pd(&bx[t]), y = _mm_loadu_pd(&by[t]);
      const __m128d dx0 = _mm_sub_pd(ax0, x), dy0 = _mm_sub_pd(ay0, y);
      const __m128d dx1 = _mm_sub_pd(ax1, x), dy1 = _mm_sub_pd(ay1, y);
      const __m128d d0 = _mm_add_pd(_mm_mul_pd(dx0, dx0), _mm_mul_pd(dy0, dy0));
      const __m128d d1 = _mm_add_pd(_mm_mul_pd(dx1, dx1), _mm_mul_pd(dy1, dy1));
      m0 = _mm_min_pd(d0, m0);
      m1 = _mm_min_pd(d1, m1);
      _mm_storeu_pd(col + t, _mm_min_pd(_mm_min_pd(d0, d1), _mm_loadu_pd(col + t)));
    }
    double l0[2], l1[2];
    _mm_storeu_pd(l0, m0);
    _mm_storeu_pd(l1, m1);
    double b0 = std::min(l0[0], l0[1]), b1 = std::min(l1[0], l1[1]);
    for (size_t t = pairs; t < nb; ++t) {
      const double dx0 = a[s].x - bx[t], dy0 = a[s].y - by[t];
      const double dx1 = a[s + 1].x - bx[t], dy1 = a[s + 1].y - by[t];
      const double d0 = dx0 * dx0 + dy0 * dy0, d1 = dx1 * dx1 + dy1 * dy1;
      b0 = std::min(b0, d0);
      b1 = std::min(b1, d1);
      col[t] = std::min(col[t], std::min(d0, d1));
    }
    row[s] = b0;
    row[s + 1] = b1;
  }
  for (; s < na; ++s) {
    double best = kInf;
    for (size_t t = 0; t < nb; ++t) {
      const double dx = a[s].x - bx[t], dy = a[s].y - by[t];
      const double d2 = dx * dx + dy * dy;
      best = std::min(best, d2);
      col[t] = std::min(col[t], d2);
    }
    row[s] = best;
  }
#else
  for (size_t s = 0; s < na; ++s) {
    const double ax = a[s].x, ay = a[s].y;
    double m = kInf;
    for (size_t t = 0; t < nb; ++t) {
      const double dx = ax - b[t].x, dy = ay - b[t].y;
      const double d2 = dx * dx + dy * dy;
      m = d2 < m ? d2 : m;
      col[t] = d2 < col[t] ? d2 : col[t];
    }
    row[s] = m;
  }
#endif
}

}  // namespace

SampleStack stack_lines(const std::vector<const Line*>& lines, int64_t n) {
  SampleStack s;
  s.n = n;
  const size_t per = static_cast<size_t>(n);
  // A sample count no buffer can hold must fail, not wrap around.
  if (!lines.empty() && per > std::numeric_limits<size_t>::max() / sizeof(Pt) / lines.size()) throw std::bad_alloc();
  s.pts.resize(lines.size() * per);
  s.box.resize(lines.size());
  s.finite.resize(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    Pt* dst = s.pts.data() + i * per;
    geom::resample_dense_into(lines[i]->data(), lines[i]->size(), n, dst);
    bool finite = true;
    s.box[i] = sample_box(dst, per, finite);
    s.finite[i] = finite;
  }
  return s;
}

double chamfer_pair(const Pt* a, size_t na, const Pt* b, size_t nb, bool finite, ChamferScratch& scratch) {
  std::vector<double>& row = scratch.row;
  std::vector<double>& col = scratch.col;
  row.assign(na, kInf);
  col.assign(nb, kInf);
  if (finite) {
    finite_minima(a, na, b, nb, scratch);
  } else {
    for (size_t s = 0; s < na; ++s) {
      const double ax = a[s].x, ay = a[s].y;
      double m = kInf;
      for (size_t t = 0; t < nb; ++t) {
        const double dx = ax - b[t].x, dy = ay - b[t].y;
        const double d2 = dx * dx + dy * dy;
        nan_min(m, d2);
        nan_min(col[t], d2);
      }
      row[s] = m;
    }
  }
  const double forward = mean_of_roots(row, na);
  const double backward = mean_of_roots(col, nb);
  return 0.5 * (forward + backward);
}

void chamfer_rows(const SampleStack& a, const SampleStack& b, std::vector<double>& out) {
  const size_t P = a.size(), G = b.size();
  out.assign(P * G, 0.0);
  ChamferScratch scratch;
  for (size_t i = 0; i < P; ++i)
    for (size_t g = 0; g < G; ++g)
      out[i * G + g] = chamfer_pair(a.line(i), static_cast<size_t>(a.n), b.line(g), static_cast<size_t>(b.n),
                                    a.finite[i] && b.finite[g], scratch);
}

void scaled_chamfer_rows(const SampleStack& a, const SampleStack& b, double px, double limit,
                         std::vector<double>& out) {
  const size_t P = a.size(), G = b.size();
  out.assign(P * G, kInf);
  // A pair's distance is at least the gap between its sample boxes; the
  // margin covers the rounding of the means.
  const bool prune = std::isfinite(limit) && limit != 0.0;
  const double cut = limit > 0.0 ? limit * (1.0 + 1e-6) : limit;
  ChamferScratch scratch;
  for (size_t i = 0; i < P; ++i) {
    for (size_t g = 0; g < G; ++g) {
      const bool finite = a.finite[i] && b.finite[g];
      if (prune && finite && box_gap(a.box[i], b.box[g]) * px > cut) continue;
      const double d = chamfer_pair(a.line(i), static_cast<size_t>(a.n), b.line(g), static_cast<size_t>(b.n),
                                    finite, scratch);
      out[i * G + g] = d * px;
    }
  }
}

}  // namespace trazel::linescore
