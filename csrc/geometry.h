// The polyline core: one implementation shared by the `geometry` extension
// module and every C++ module that works on lines.
//
// A line is a sequence of (x, y) vertices in 64-bit floats. Functions never
// modify their input and never read past it; a request that has no answer
// (a count n <= 0, a point on an empty line) throws std::invalid_argument,
// which the bindings raise as ValueError. NaN and infinity flow through the
// arithmetic (a NaN vertex gives NaN lengths and distances) but never make a
// function misbehave.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace trazel::geom {

struct Pt {
  double x, y;
};
using Line = std::vector<Pt>;

// Default sample count of chamfer_distance and frechet_dir_invariant.
constexpr int64_t kDefaultSamples = 100;

// Consecutive exactly equal vertices collapsed to one; the first and last
// vertex keep their positions.
Line dedupe(const Line& p);

// Length along the vertices (0 for fewer than two).
double arc_length(const Line& p);

// One value per vertex: 0 for the first, then the running length.
std::vector<double> cumulative_length(const Line& p);

// The point at arc length s along p; s is clamped into [0, arc_length(p)].
// Throws on an empty line; a single vertex is returned as it is.
Pt point_at_arclength(const Line& p, double s);

// The point of p nearest to q: its distance and its arc-length position (the
// length of p's segments before it plus the part of its own, added in vertex
// order as arc_length adds them, so the last vertex lies at arc_length(p)).
// Segments are searched in vertex order; the first nearest wins, and a NaN
// distance wins at once, at the position of its segment's first vertex.
// A point that projects beyond an end, or level with it up to rounding (a few
// steps of the coordinates' size along the line), lies at that end; a single
// vertex, or a line of zero length, gives the distance to its first vertex at
// 0. Throws on an empty line.
struct Projection {
  double dist, pos;
};
Projection project_onto(const Pt& q, const Line& p);

// n points equally spaced by arc length, the first and last vertex included
// (n == 1 gives the first vertex). A single vertex or a line of zero length
// gives n copies of its first vertex; a line whose length is not finite (a
// NaN or infinite vertex) gives its end vertices at the ends and NaN between.
// Throws for n <= 0 or an empty line.
Line resample_dense(const Line& p, int64_t n);
// The same into a caller's buffer of n points (the hot loops reuse buffers).
void resample_dense_into(const Pt* p, size_t count, int64_t n, Pt* out);

// (x0, y0, x1, y1): smallest and largest x and y, NaN coordinates ignored
// axis by axis (NaN on an axis without a non-NaN value; infinities count).
// Throws on an empty line.
std::array<double, 4> bbox(const Line& p);

// Fraction in [0, 1] of the length of a that lies within tol (inclusive) of
// line b, measured on an even arc-length sampling of a (32 to 1024 samples, at
// most tol / 2 apart where that fits). 0 when a or b is empty, or tol is
// negative or NaN.
double coverage(const Line& a, const Line& b, double tol);

// Douglas-Peucker with tolerance eps; both ends and vertex order kept.
// eps <= 0 or fewer than three vertices: the line unchanged.
Line simplify(const Line& p, double eps);

// Two points: the extreme projections of the vertices onto their total
// least-squares line, the first the one nearer p's first vertex. Exact two-
// point lines come back unchanged; fewer than two vertices unchanged too.
Line straighten(const Line& p);

// True when p must be reversed to put first the end vertex with the smaller
// x (ties: smaller y).
bool canonical_reversed(const Line& p);
// p in canonical vertex order.
Line canonicalize(const Line& p);

// p mapped by an affine matrix given row-major with `rows` 2 or 3 rows of 3
// columns (only the first two rows are used).
Line transform_points(const Line& p, const double* m, int rows);

// Mean nearest-sample distance between two sample sets, averaged over both
// directions. Infinite when either set is empty; NaN when a sample has a NaN
// coordinate.
double chamfer_samples(const Pt* a, size_t na, const Pt* b, size_t nb);
// Symmetric mean Chamfer distance after resampling both lines to n points.
// Infinite when either line is empty, NaN when a sample is NaN; throws for
// n <= 0.
double chamfer_distance(const Line& a, const Line& b, int64_t n = kDefaultSamples);

// Mean distance of corresponding endpoints, the better of both orientations.
// Infinite when either line is empty.
double endpoint_error(const Line& a, const Line& b);

// Discrete Fréchet distance between the lines resampled to n points, the
// smaller of b forwards and b reversed. Infinite when either line is empty,
// NaN when a sample is NaN; throws for n <= 0.
double frechet_dir_invariant(const Line& a, const Line& b, int64_t n = kDefaultSamples);

// Buffers of the Fréchet kernel, kept by callers that measure many pairs.
struct FrechetScratch {
  Line sa, sb;
  std::vector<double> row, bx, by;
};
// The same through the caller's buffers.
double frechet_dir_invariant(const Line& a, const Line& b, int64_t n, FrechetScratch& scratch);
// The direction-invariant Fréchet distance of two runs of n >= 1 samples
// each (resampled lines): NaN when a sample is NaN.
double frechet_samples(const Pt* a, const Pt* b, size_t n, FrechetScratch& scratch);
// The same by two plain passes over the coupling table, one per direction of
// b, with fresh rows: the form frechet_samples falls back on when a sample
// is infinite, whose comparison order then decides between NaN and inf.
double two_pass_frechet(const Pt* a, const Pt* b, size_t n);

// Parts of p inside the box [x0, x1] x [y0, y1] in p's vertex order, each
// with at least two vertices; kept vertices keep their exact coordinates,
// cut points are interpolated on the box border. A segment with a non-finite
// end is a gap between parts; a part that only touches the box in one point
// is dropped; an empty or NaN box gives no part.
std::vector<Line> clip_to_box(const Line& p, double x0, double y0, double x1, double y1);

}  // namespace trazel::geom
