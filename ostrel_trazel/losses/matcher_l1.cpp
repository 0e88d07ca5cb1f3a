// Both masked L1 matrices of one image (stored and reversed vertex order)
// without the (N, M, P, 2) broadcast. A tile of queries writes its masked
// slot distances |dx| + |dy| times the slot weight into a buffer that stays
// in cache, and ATen's own sum reduces the buffer over the slots: each row is
// then summed in exactly the order that masked_l1_matrix sums it, so every
// entry is the same float, bit for bit.
#include "matcher_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace trazel {
namespace matcher {

namespace {

// Floats of one distance buffer per tile: two of them fit in L2 cache.
constexpr int64_t kTileFloats = 16384;

// The vector helpers are always inlined, so the ABI note GCC gives for
// passing eight-float vectors without AVX concerns no real call.
#pragma GCC diagnostic ignored "-Wpsabi"
using Vec = float __attribute__((vector_size(32)));  // eight floats; one AVX register where there is one
using VecBits = int32_t __attribute__((vector_size(32)));
constexpr int64_t kLanes = 8;

inline __attribute__((always_inline)) Vec load(const float* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline __attribute__((always_inline)) void store(float* p, Vec v) { std::memcpy(p, &v, sizeof v); }
// Clears the sign bit, as fabs and ATen's abs do (NaN included).
inline __attribute__((always_inline)) Vec vabs(Vec v) { return (Vec)((VecBits)v & 0x7fffffff); }

// Coordinates split into x and y planes, so that the slots of one polyline
// lie contiguously for each coordinate. A plain loop: an ATen copy of this
// size would wake torch's OpenMP threads, which then spin on the cores that
// the tiles are about to use.
struct Planes {
  at::Tensor t;  // (2, rows, P)
  const float* x;
  const float* y;
  explicit Planes(const at::Tensor& points)
      : t(at::empty({2, points.size(0), points.size(1)}, points.options())),
        x(t.data_ptr<float>()),
        y(x + points.size(0) * points.size(1)) {
    const at::Tensor src = points.contiguous();
    const float* xy = src.data_ptr<float>();
    float* px = t.data_ptr<float>();
    float* py = px + points.size(0) * points.size(1);
    for (int64_t k = 0, n = points.size(0) * points.size(1); k < n; ++k) {
      px[k] = xy[2 * k];
      py[k] = xy[2 * k + 1];
    }
  }
};

struct Slots {
  Planes pred, fwd, rev;
  const float* w;  // (M, P) slot weights
  int64_t M, P;
};

// (|px - gx| + |py - gy|) * w over the P slots of one (query, instance) pair.
// The last vector overlaps the one before it where P is no multiple of the
// width, writing the same values twice.
inline __attribute__((always_inline)) void slot_distances(const float* px, const float* py, const float* gx,
                                                          const float* gy, const float* w, float* out, int64_t P) {
  if (P < kLanes) {
    for (int64_t p = 0; p < P; ++p) out[p] = (std::fabs(px[p] - gx[p]) + std::fabs(py[p] - gy[p])) * w[p];
    return;
  }
  for (int64_t p = 0;; p += kLanes) {
    if (p > P - kLanes) p = P - kLanes;
    const Vec d = vabs(load(px + p) - load(gx + p)) + vabs(load(py + p) - load(gy + p));
    store(out + p, d * load(w + p));
    if (p == P - kLanes) break;
  }
}

// The masked slot distances of queries [i0, i0 + q) against every instance,
// in the (q, M, P) layout of masked_l1_matrix's product before its sum.
// Built for AVX2 too: the same IEEE operations, eight lanes at a time.
__attribute__((target_clones("avx2", "default"))) void fill_tile(const Slots& s, int64_t i0, int64_t q,
                                                                 float* out_fwd, float* out_rev) {
  const int64_t P = s.P;
  for (int64_t i = 0; i < q; ++i) {
    const float* px = s.pred.x + (i0 + i) * P;
    const float* py = s.pred.y + (i0 + i) * P;
    for (int64_t j = 0; j < s.M; ++j) {
      const float* w = s.w + j * P;
      const int64_t off = (i * s.M + j) * P;
      slot_distances(px, py, s.fwd.x + j * P, s.fwd.y + j * P, w, out_fwd + off, P);
      slot_distances(px, py, s.rev.x + j * P, s.rev.y + j * P, w, out_rev + off, P);
    }
  }
}

// True when t's elements lie in row-major order without sharing memory:
// from the last dim to the first, each dim of more than one element steps
// over the whole extent of the dims after it. The broadcast of
// masked_l1_matrix then lays its products out in row-major order, as the
// tiles do; other layouts (dims transposed, broadcast dims of stride 0,
// elements that overlap) make ATen sum the slots in another order, and so
// give other last bits.
bool row_major_order(const at::Tensor& t) {
  if (t.is_neg() || t.is_conj()) return false;  // lazy views: their memory is not their values
  int64_t extent = 1;
  for (int64_t d = t.dim() - 1; d >= 0; --d) {
    if (t.size(d) <= 1) continue;
    if (t.stride(d) < extent) return false;
    extent = t.stride(d) * t.size(d);
  }
  return true;
}

// The fused loop covers the shapes and layouts cost_matrix hands over on the
// host; any other combination (broadcasting predictions, other devices,
// other memory layouts) takes the general path. The slot weights must lie
// contiguously per instance, since masked_l1_matrix sums them per instance in
// the order of their memory.
bool fused_applies(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  return pred.device().is_cpu() && gt.device().is_cpu() && valid.device().is_cpu() &&
         pred.scalar_type() == at::kFloat && gt.scalar_type() == at::kFloat && pred.dim() == 3 &&
         pred.size(2) == 2 && gt.dim() == 3 && gt.size(2) == 2 && pred.size(1) == gt.size(1) && valid.dim() == 2 &&
         valid.size(0) == gt.size(0) && valid.size(1) == gt.size(1) && row_major_order(pred) &&
         row_major_order(gt) && row_major_order(valid) && (valid.size(1) <= 1 || valid.stride(1) == 1);
}

}  // namespace

std::pair<at::Tensor, at::Tensor> masked_l1_pair(const at::Tensor& pred, const at::Tensor& gt_fwd,
                                                 const at::Tensor& gt_rev, const at::Tensor& valid) {
  if (!fused_applies(pred, gt_fwd, valid) || gt_rev.sizes() != gt_fwd.sizes() ||
      gt_rev.scalar_type() != at::kFloat || !gt_rev.device().is_cpu())
    return {masked_l1_matrix(pred, gt_fwd, valid), masked_l1_matrix(pred, gt_rev, valid)};

  const at::Tensor w = valid.to(at::kFloat).contiguous();
  const at::Tensor norm = w.sum(-1).clamp_min(1.0);
  const int64_t N = pred.size(0), M = gt_fwd.size(0), P = gt_fwd.size(1);
  const at::TensorOptions opts = pred.options();
  at::Tensor sum_fwd = at::empty({N, M}, opts), sum_rev = at::empty({N, M}, opts);
  const Slots s{Planes(pred), Planes(gt_fwd), Planes(gt_rev), w.data_ptr<float>(), M, P};
  // A tile of one (query, instance) pair would be summed by ATen as a single
  // output, split over its threads for long rows, unlike the rows of the
  // whole matrix: with one instance a tile holds two queries at least, and
  // the last tile takes the remainder.
  const int64_t tile = std::max<int64_t>(M == 1 ? 2 : 1, kTileFloats / std::max<int64_t>(1, M * P));
  const int64_t tiles = std::max<int64_t>(1, N / tile);

  parallel_each(N == 0 ? 0 : tiles, [&](int64_t t) {
    const int64_t i0 = t * tile, q = t == tiles - 1 ? N - i0 : tile;
    at::Tensor buf_fwd = at::empty({q, M, P}, opts), buf_rev = at::empty({q, M, P}, opts);
    fill_tile(s, i0, q, buf_fwd.data_ptr<float>(), buf_rev.data_ptr<float>());
    at::Tensor out_fwd = sum_fwd.narrow(0, i0, q), out_rev = sum_rev.narrow(0, i0, q);
    at::sum_out(out_fwd, buf_fwd, {-1});
    at::sum_out(out_rev, buf_rev, {-1});
    at::div_out(out_fwd, out_fwd, norm);  // per tile, for the same reason as the planes
    at::div_out(out_rev, out_rev, norm);
  });
  return {sum_fwd, sum_rev};
}

}  // namespace matcher
}  // namespace trazel
