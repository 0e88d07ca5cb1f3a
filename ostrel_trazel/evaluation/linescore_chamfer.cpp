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

}  // namespace

SampleStack stack_lines(const std::vector<const Line*>& lines, int64_t n) {
  SampleStack s;
  s.n = n;
  const size_t per = static_cast<size_t>(n);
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
    // Finite samples give no NaN: plain minima.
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
