// The polyline core. Plain loops over contiguous (x, y) doubles; nothing here
// touches the interpreter, so callers may run it without the GIL.
#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace trazel::geom {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double seg_len(const Pt& a, const Pt& b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

inline double dist2(const Pt& a, const Pt& b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  return dx * dx + dy * dy;
}

inline bool is_nan_pt(const Pt& p) { return std::isnan(p.x) || std::isnan(p.y); }
inline bool is_finite_pt(const Pt& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

bool any_nan(const Pt* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (is_nan_pt(p[i])) return true;
  return false;
}

// a + t * (b - a), with the ends returned exactly.
inline Pt lerp(const Pt& a, const Pt& b, double t) {
  if (t <= 0.0) return a;
  if (t >= 1.0) return b;
  return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
}

// Position in [0, 1] along the segment [a, b] of its point nearest to q: 0
// for a segment of zero length, NaN when the projection has no value.
inline double seg_param(const Pt& q, const Pt& a, const Pt& b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double l2 = dx * dx + dy * dy;
  if (!(l2 > 0.0)) return 0.0;
  return std::clamp(((q.x - a.x) * dx + (q.y - a.y) * dy) / l2, 0.0, 1.0);
}

// Squared distance from q to the segment [a, b].
double seg_dist2(const Pt& q, const Pt& a, const Pt& b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double t = seg_param(q, a, b);
  double px = a.x + t * dx - q.x, py = a.y + t * dy - q.y;
  return px * px + py * py;
}

// Squared distance from q to the polyline p (a single vertex counts as a
// point); infinite for an empty line.
double line_dist2(const Pt& q, const Pt* p, size_t n) {
  if (n == 0) return kInf;
  if (n == 1) return dist2(q, p[0]);
  double best = kInf;
  for (size_t i = 0; i + 1 < n; ++i) best = std::min(best, seg_dist2(q, p[i], p[i + 1]));
  return best;
}

void require_samples(int64_t n, const char* fn) {
  if (n <= 0) throw std::invalid_argument(std::string(fn) + ": n_samples must be >= 1, got " + std::to_string(n));
}

// Sum over a of the distance to the nearest sample of b, and the same over b
// towards a, from one pass over the pairs (each squared distance once).
std::pair<double, double> nearest_sums(const Pt* a, size_t na, const Pt* b, size_t nb) {
  std::vector<double> bx(nb), by(nb), col(nb, kInf);
  for (size_t j = 0; j < nb; ++j) {
    bx[j] = b[j].x;
    by[j] = b[j].y;
  }
  // Four running row minima break the dependency chain of a single one.
  constexpr size_t kLanes = 4;
  double sum_a = 0.0;
  for (size_t i = 0; i < na; ++i) {
    const double ax = a[i].x, ay = a[i].y;
    double row[kLanes] = {kInf, kInf, kInf, kInf};
    size_t j = 0;
    for (; j + kLanes <= nb; j += kLanes) {
      for (size_t k = 0; k < kLanes; ++k) {
        const double dx = bx[j + k] - ax, dy = by[j + k] - ay;
        const double d2 = dx * dx + dy * dy;
        row[k] = d2 < row[k] ? d2 : row[k];
        col[j + k] = d2 < col[j + k] ? d2 : col[j + k];
      }
    }
    for (; j < nb; ++j) {
      const double dx = bx[j] - ax, dy = by[j] - ay;
      const double d2 = dx * dx + dy * dy;
      row[0] = d2 < row[0] ? d2 : row[0];
      col[j] = d2 < col[j] ? d2 : col[j];
    }
    const double best = std::min(std::min(row[0], row[1]), std::min(row[2], row[3]));
    sum_a += std::sqrt(best);
  }
  double sum_b = 0.0;
  for (size_t j = 0; j < nb; ++j) sum_b += std::sqrt(col[j]);
  return {sum_a, sum_b};
}

bool all_finite(const Pt* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!is_finite_pt(p[i])) return false;
  return true;
}

// Both directions of b side by side: lane 0 couples a with b, lane 1 with b
// reversed. Finite samples give no NaN distance, so min and max are exact in
// any grouping and the lanes reproduce the two plain passes bit for bit.
#ifdef __SSE2__
using Lanes = __m128d;
inline Lanes lanes_load(const double* p) { return _mm_loadu_pd(p); }
inline void lanes_store(double* p, Lanes v) { _mm_storeu_pd(p, v); }
inline Lanes lanes_splat(double v) { return _mm_set1_pd(v); }
inline Lanes lanes_min(Lanes u, Lanes v) { return _mm_min_pd(u, v); }
inline Lanes lanes_max(Lanes u, Lanes v) { return _mm_max_pd(u, v); }
inline Lanes lanes_dist2(Lanes ax, Lanes ay, Lanes bx, Lanes by) {
  const Lanes dx = _mm_sub_pd(bx, ax), dy = _mm_sub_pd(by, ay);
  return _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy));
}
inline double lanes_low_min_high(Lanes v) { return std::min(_mm_cvtsd_f64(v), _mm_cvtsd_f64(_mm_unpackhi_pd(v, v))); }
#else
struct Lanes {
  double lo, hi;
};
inline Lanes lanes_load(const double* p) { return {p[0], p[1]}; }
inline void lanes_store(double* p, Lanes v) { p[0] = v.lo, p[1] = v.hi; }
inline Lanes lanes_splat(double v) { return {v, v}; }
inline Lanes lanes_min(Lanes u, Lanes v) { return {std::min(u.lo, v.lo), std::min(u.hi, v.hi)}; }
inline Lanes lanes_max(Lanes u, Lanes v) { return {std::max(u.lo, v.lo), std::max(u.hi, v.hi)}; }
inline Lanes lanes_dist2(Lanes ax, Lanes ay, Lanes bx, Lanes by) {
  const double dxl = bx.lo - ax.lo, dyl = by.lo - ay.lo, dxh = bx.hi - ax.hi, dyh = by.hi - ay.hi;
  return {dxl * dxl + dyl * dyl, dxh * dxh + dyh * dyh};
}
inline double lanes_low_min_high(Lanes v) { return std::min(v.lo, v.hi); }
#endif

// The interleaved samples of b: (b[j], b[n - 1 - j]) per column j.
struct LaneColumns {
  const double *x, *y;
  Lanes dist2(Lanes ax, Lanes ay, size_t j) const {
    return lanes_dist2(ax, ay, lanes_load(x + 2 * j), lanes_load(y + 2 * j));
  }
};

// The coupling table's first row, for sample a into `row`.
Lanes first_row(const Pt& a, const LaneColumns& b, size_t n, double* row) {
  const Lanes ax = lanes_splat(a.x), ay = lanes_splat(a.y);
  Lanes left = b.dist2(ax, ay, 0);
  lanes_store(row, left);
  for (size_t j = 1; j < n; ++j) {
    left = lanes_max(left, b.dist2(ax, ay, j));
    lanes_store(row + 2 * j, left);
  }
  return left;
}

// Replaces the previous row in `row` by the row of sample a.
Lanes next_row(const Pt& a, const LaneColumns& b, size_t n, double* row) {
  const Lanes ax = lanes_splat(a.x), ay = lanes_splat(a.y);
  Lanes diag = lanes_load(row);
  Lanes left = lanes_max(diag, b.dist2(ax, ay, 0));
  lanes_store(row, left);
  for (size_t j = 1; j < n; ++j) {
    const Lanes up = lanes_load(row + 2 * j);
    left = lanes_max(lanes_min(lanes_min(up, diag), left), b.dist2(ax, ay, j));
    diag = up;
    lanes_store(row + 2 * j, left);
  }
  return left;
}

// Two rows at once (samples a0, then a1): the second row's running value
// forms a dependency chain of its own beside the first's, and both share
// the loads of b.
Lanes next_two_rows(const Pt& a0, const Pt& a1, const LaneColumns& b, size_t n, double* row) {
  const Lanes ax0 = lanes_splat(a0.x), ay0 = lanes_splat(a0.y);
  const Lanes ax1 = lanes_splat(a1.x), ay1 = lanes_splat(a1.y);
  Lanes diag = lanes_load(row);
  Lanes left0 = lanes_max(diag, b.dist2(ax0, ay0, 0));
  Lanes left1 = lanes_max(left0, b.dist2(ax1, ay1, 0));
  lanes_store(row, left1);
  for (size_t j = 1; j < n; ++j) {
    const Lanes up = lanes_load(row + 2 * j);
    const Lanes cell0 = lanes_max(lanes_min(lanes_min(up, diag), left0), b.dist2(ax0, ay0, j));
    left1 = lanes_max(lanes_min(lanes_min(cell0, left0), left1), b.dist2(ax1, ay1, j));
    diag = up;
    left0 = cell0;
    lanes_store(row + 2 * j, left1);
  }
  return left1;
}

// m points in a reused buffer; a count beyond any vector fails as Line(m)
// itself does.
void size_samples(Line& buf, size_t m) {
  if (m > buf.capacity()) buf = Line(m);
  else buf.resize(m);
}

// Squared discrete Frechet distance of finite samples, the smaller of b
// forwards and backwards, from one sweep over a single rolling row.
double finite_frechet(const Pt* a, const Pt* b, size_t n, FrechetScratch& s) {
  s.bx.resize(2 * n);
  s.by.resize(2 * n);
  s.row.resize(2 * n);
  for (size_t j = 0; j < n; ++j) {
    s.bx[2 * j] = b[j].x, s.bx[2 * j + 1] = b[n - 1 - j].x;
    s.by[2 * j] = b[j].y, s.by[2 * j + 1] = b[n - 1 - j].y;
  }
  const LaneColumns cols{s.bx.data(), s.by.data()};
  double* row = s.row.data();
  Lanes last = first_row(a[0], cols, n, row);
  size_t i = 1;
  for (; i + 1 < n; i += 2) last = next_two_rows(a[i], a[i + 1], cols, n, row);
  if (i < n) last = next_row(a[i], cols, n, row);
  return lanes_low_min_high(last);
}

}  // namespace

// Discrete Frechet distance between two equally long sample sets; `flip`
// walks b backwards. Two rolling rows of the coupling table.
static double discrete_frechet(const Pt* a, const Pt* b, size_t n, bool flip, std::vector<double>& prev,
                               std::vector<double>& cur) {
  auto bj = [&](size_t j) -> const Pt& { return flip ? b[n - 1 - j] : b[j]; };
  prev.assign(n, 0.0);
  cur.assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      double d = dist2(a[i], bj(j));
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

double two_pass_frechet(const Pt* a, const Pt* b, size_t n) {
  std::vector<double> prev, cur;
  const double forward = discrete_frechet(a, b, n, false, prev, cur);
  const double backward = discrete_frechet(a, b, n, true, prev, cur);
  return std::min(forward, backward);
}

Line dedupe(const Line& p) {
  Line out;
  out.reserve(p.size());
  for (const Pt& v : p)
    if (out.empty() || v.x != out.back().x || v.y != out.back().y) out.push_back(v);
  return out;
}

double arc_length(const Line& p) {
  double total = 0.0;
  for (size_t i = 1; i < p.size(); ++i) total += seg_len(p[i - 1], p[i]);
  return total;
}

std::vector<double> cumulative_length(const Line& p) {
  std::vector<double> out(p.size());
  double total = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i > 0) total += seg_len(p[i - 1], p[i]);
    out[i] = total;
  }
  return out;
}

Pt point_at_arclength(const Line& p, double s) {
  if (p.empty()) throw std::invalid_argument("point_at_arclength: the line has no vertex");
  if (std::isnan(s)) return {kNaN, kNaN};
  if (s <= 0.0 || p.size() == 1) return p.front();
  double cum = 0.0;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    double d = seg_len(p[i], p[i + 1]);
    if (std::isnan(d)) return {kNaN, kNaN};
    if (d > 0.0 && s <= cum + d) return lerp(p[i], p[i + 1], (s - cum) / d);
    cum += d;
  }
  return p.back();
}

Projection project_onto(const Pt& q, const Line& p) {
  if (p.empty()) throw std::invalid_argument("project_onto: the line has no vertex");
  size_t best = 0;
  double best_t = 0.0, best_d2 = dist2(q, p[0]), best_d = std::sqrt(best_d2);
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    const double t = seg_param(q, p[i], p[i + 1]);
    const double d2 = dist2(q, lerp(p[i], p[i + 1], t));
    // Only a smaller square can give a smaller distance, so the root is
    // taken only then; the distances decide, as they would for samples.
    if (i == 0 || d2 < best_d2 || std::isnan(d2)) {
      const double d = std::sqrt(d2);
      if (i == 0 || d < best_d || std::isnan(d)) {
        best = i;
        best_t = t;
        best_d = d;
      }
      best_d2 = d2;
      if (std::isnan(d)) break;
    }
  }
  double best_at = 0.0;  // summed as arc_length sums, so the last vertex lies at the length
  for (size_t i = 0; i < best; ++i) best_at += seg_len(p[i], p[i + 1]);
  if (p.size() == 1 || std::isnan(best_d)) return {best_d, best_at};
  // A point level with a vertex projects a rounding step to either side of
  // it: within a few steps of the coordinates' size it lies at the vertex, so
  // that a point level with an end reads as at that end.
  const Pt& a = p[best];
  const Pt& b = p[best + 1];
  const double len = seg_len(a, b);
  const double near = 8 * std::numeric_limits<double>::epsilon() *
                      std::max({std::abs(a.x), std::abs(a.y), std::abs(b.x), std::abs(b.y), std::abs(q.x), std::abs(q.y)});
  if (best_t > 0.5 && best_t < 1.0 && (1.0 - best_t) * len <= near) {
    best_t = 1.0;
    best_d = std::sqrt(dist2(q, b));
  } else if (best_t > 0.0 && best_t <= 0.5 && best_t * len <= near) {
    best_t = 0.0;
    best_d = std::sqrt(dist2(q, a));
  }
  return {best_d, best_at + best_t * len};
}

void resample_dense_into(const Pt* p, size_t count, int64_t n, Pt* out) {
  if (n <= 0) throw std::invalid_argument("resample_dense: n must be >= 1, got " + std::to_string(n));
  if (count == 0) throw std::invalid_argument("resample_dense: the line has no vertex");
  const size_t m = static_cast<size_t>(n);
  double total = 0.0;
  for (size_t i = 1; i < count; ++i) total += seg_len(p[i - 1], p[i]);
  if (m == 1 || count == 1 || total == 0.0) {
    std::fill(out, out + m, p[0]);
    return;
  }
  out[0] = p[0];
  out[m - 1] = p[count - 1];
  if (!std::isfinite(total)) {
    // No arc-length spacing exists along a line with a non-finite vertex.
    std::fill(out + 1, out + m - 1, Pt{kNaN, kNaN});
    return;
  }
  const double step = total / static_cast<double>(m - 1);
  size_t j = 0;
  double cum = 0.0, d = seg_len(p[0], p[1]);
  for (size_t k = 1; k + 1 < m; ++k) {
    const double s = static_cast<double>(k) * step;
    while (j + 2 < count && cum + d < s) {
      cum += d;
      ++j;
      d = seg_len(p[j], p[j + 1]);
    }
    out[k] = d > 0.0 ? lerp(p[j], p[j + 1], (s - cum) / d) : p[j + 1];
  }
}

Line resample_dense(const Line& p, int64_t n) {
  if (n <= 0) throw std::invalid_argument("resample_dense: n must be >= 1, got " + std::to_string(n));
  if (p.empty()) throw std::invalid_argument("resample_dense: the line has no vertex");
  Line out(static_cast<size_t>(n));
  resample_dense_into(p.data(), p.size(), n, out.data());
  return out;
}

std::array<double, 4> bbox(const Line& p) {
  if (p.empty()) throw std::invalid_argument("bbox: the line has no vertex");
  double x0 = kInf, y0 = kInf, x1 = -kInf, y1 = -kInf;
  bool any_x = false, any_y = false;
  for (const Pt& v : p) {
    if (!std::isnan(v.x)) {
      x0 = std::min(x0, v.x);
      x1 = std::max(x1, v.x);
      any_x = true;
    }
    if (!std::isnan(v.y)) {
      y0 = std::min(y0, v.y);
      y1 = std::max(y1, v.y);
      any_y = true;
    }
  }
  if (!any_x) x0 = x1 = kNaN;
  if (!any_y) y0 = y1 = kNaN;
  return {x0, y0, x1, y1};
}

double coverage(const Line& a, const Line& b, double tol) {
  if (a.empty() || b.empty() || !(tol >= 0.0)) return 0.0;
  // Samples at most half a tolerance apart, within a fixed band of counts.
  constexpr double kMinSamples = 32, kMaxSamples = 1024;
  const double length = arc_length(a);
  double want = tol > 0.0 ? std::ceil(length / (0.5 * tol)) + 1.0 : kMaxSamples;
  if (std::isnan(want)) want = kMinSamples;
  want = std::clamp(want, kMinSamples, kMaxSamples);
  const int64_t n = static_cast<int64_t>(want);
  Line samples(static_cast<size_t>(n));
  resample_dense_into(a.data(), a.size(), n, samples.data());
  const double tol2 = tol * tol;
  int64_t inside = 0;
  for (const Pt& q : samples)
    if (line_dist2(q, b.data(), b.size()) <= tol2) ++inside;
  return static_cast<double>(inside) / static_cast<double>(n);
}

Line simplify(const Line& p, double eps) {
  if (!(eps > 0.0) || p.size() < 3) return p;
  std::vector<char> keep(p.size(), 0);
  keep.front() = keep.back() = 1;
  const double eps2 = eps * eps;
  std::vector<std::pair<size_t, size_t>> spans{{0, p.size() - 1}};
  while (!spans.empty()) {
    auto [lo, hi] = spans.back();
    spans.pop_back();
    size_t worst = lo;
    double worst_d2 = eps2;
    for (size_t i = lo + 1; i < hi; ++i) {
      double d2 = seg_dist2(p[i], p[lo], p[hi]);
      if (d2 > worst_d2) {
        worst_d2 = d2;
        worst = i;
      }
    }
    if (worst == lo) continue;
    keep[worst] = 1;
    spans.push_back({worst, hi});
    spans.push_back({lo, worst});
  }
  Line out;
  for (size_t i = 0; i < p.size(); ++i)
    if (keep[i]) out.push_back(p[i]);
  return out;
}

Line straighten(const Line& p) {
  if (p.size() <= 2) return p;
  const double n = static_cast<double>(p.size());
  double cx = 0.0, cy = 0.0;
  for (const Pt& v : p) {
    cx += v.x;
    cy += v.y;
  }
  cx /= n;
  cy /= n;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (const Pt& v : p) {
    double dx = v.x - cx, dy = v.y - cy;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  // Principal axis of the scatter: the total least-squares direction.
  const double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
  const double ux = std::cos(angle), uy = std::sin(angle);
  double tmin = kInf, tmax = -kInf;
  for (const Pt& v : p) {
    double t = (v.x - cx) * ux + (v.y - cy) * uy;
    tmin = std::min(tmin, t);
    tmax = std::max(tmax, t);
  }
  if (!(tmin <= tmax)) return Line{{kNaN, kNaN}, {kNaN, kNaN}};
  Pt lo{cx + tmin * ux, cy + tmin * uy}, hi{cx + tmax * ux, cy + tmax * uy};
  if (dist2(p.front(), hi) < dist2(p.front(), lo)) std::swap(lo, hi);
  return Line{lo, hi};
}

bool canonical_reversed(const Line& p) {
  if (p.size() < 2) return false;
  const Pt &first = p.front(), &last = p.back();
  return last.x < first.x || (last.x == first.x && last.y < first.y);
}

Line canonicalize(const Line& p) {
  if (!canonical_reversed(p)) return p;
  return Line(p.rbegin(), p.rend());
}

Line transform_points(const Line& p, const double* m, int rows) {
  if (rows != 2 && rows != 3)
    throw std::invalid_argument("transform_points: the matrix must have 2 or 3 rows, got " + std::to_string(rows));
  Line out(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    const double x = p[i].x, y = p[i].y;
    out[i] = {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
  }
  return out;
}

double chamfer_samples(const Pt* a, size_t na, const Pt* b, size_t nb) {
  if (na == 0 || nb == 0) return kInf;
  if (any_nan(a, na) || any_nan(b, nb)) return kNaN;
  auto [sum_a, sum_b] = nearest_sums(a, na, b, nb);
  return 0.5 * (sum_a / static_cast<double>(na) + sum_b / static_cast<double>(nb));
}

double chamfer_distance(const Line& a, const Line& b, int64_t n) {
  require_samples(n, "chamfer_distance");
  if (a.empty() || b.empty()) return kInf;
  const Line sa = resample_dense(a, n), sb = resample_dense(b, n);
  return chamfer_samples(sa.data(), sa.size(), sb.data(), sb.size());
}

double endpoint_error(const Line& a, const Line& b) {
  if (a.empty() || b.empty()) return kInf;
  const Pt &a0 = a.front(), &a1 = a.back(), &b0 = b.front(), &b1 = b.back();
  double same = 0.5 * (std::sqrt(dist2(a0, b0)) + std::sqrt(dist2(a1, b1)));
  double flipped = 0.5 * (std::sqrt(dist2(a0, b1)) + std::sqrt(dist2(a1, b0)));
  return std::min(same, flipped);
}

double frechet_samples(const Pt* a, const Pt* b, size_t n, FrechetScratch& scratch) {
  if (all_finite(a, n) && all_finite(b, n)) return std::sqrt(finite_frechet(a, b, n, scratch));
  if (any_nan(a, n) || any_nan(b, n)) return kNaN;
  // Infinite samples can give NaN distances, whose fate depends on the order
  // of the comparisons: take the plain passes.
  return two_pass_frechet(a, b, n);
}

double frechet_dir_invariant(const Line& a, const Line& b, int64_t n, FrechetScratch& scratch) {
  require_samples(n, "frechet_dir_invariant");
  if (a.empty() || b.empty()) return kInf;
  const size_t m = static_cast<size_t>(n);
  size_samples(scratch.sa, m);
  size_samples(scratch.sb, m);
  resample_dense_into(a.data(), a.size(), n, scratch.sa.data());
  resample_dense_into(b.data(), b.size(), n, scratch.sb.data());
  return frechet_samples(scratch.sa.data(), scratch.sb.data(), m, scratch);
}

double frechet_dir_invariant(const Line& a, const Line& b, int64_t n) {
  FrechetScratch scratch;
  return frechet_dir_invariant(a, b, n, scratch);
}

namespace {

// Liang-Barsky: narrows [t0, t1] to the part of the segment a + t (b - a)
// inside the box; false when nothing of it is inside.
bool clip_segment(const Pt& a, const Pt& b, double x0, double y0, double x1, double y1, double& t0,
                  double& t1) {
  t0 = 0.0;
  t1 = 1.0;
  const double dx = b.x - a.x, dy = b.y - a.y;
  auto edge = [&](double p, double q) {  // keeps p * t <= q
    if (p == 0.0) return q >= 0.0;
    const double r = q / p;
    if (p < 0.0) {
      if (r > t1) return false;
      t0 = std::max(t0, r);
    } else {
      if (r < t0) return false;
      t1 = std::min(t1, r);
    }
    return true;
  };
  return edge(-dx, a.x - x0) && edge(dx, x1 - a.x) && edge(-dy, a.y - y0) && edge(dy, y1 - a.y);
}

}  // namespace

std::vector<Line> clip_to_box(const Line& p, double x0, double y0, double x1, double y1) {
  std::vector<Line> parts;
  if (!(x0 <= x1) || !(y0 <= y1)) return parts;
  Line piece;
  auto close = [&] {
    if (piece.size() >= 2) parts.push_back(std::move(piece));
    piece.clear();
  };
  // A cut point lies on the border: clamp away the rounding of the lerp.
  auto cut = [&](const Pt& a, const Pt& b, double t) {
    Pt q = lerp(a, b, t);
    return Pt{std::clamp(q.x, x0, x1), std::clamp(q.y, y0, y1)};
  };
  auto append_cut = [&](const Pt& q) {
    if (piece.empty() || q.x != piece.back().x || q.y != piece.back().y) piece.push_back(q);
  };
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    const Pt &a = p[i], &b = p[i + 1];
    double t0, t1;
    // A segment with a non-finite end has no usable direction: it is a gap.
    // A segment that only touches the box in one point adds nothing to it.
    if (!is_finite_pt(a) || !is_finite_pt(b) || !clip_segment(a, b, x0, y0, x1, y1, t0, t1) || t0 >= t1) {
      close();
      continue;
    }
    if (t0 > 0.0) {
      close();
      append_cut(cut(a, b, t0));
    } else if (piece.empty()) {
      piece.push_back(a);
    }
    if (t1 < 1.0) {
      append_cut(cut(a, b, t1));
      close();
    } else {
      piece.push_back(b);
    }
  }
  close();
  return parts;
}

}  // namespace trazel::geom
