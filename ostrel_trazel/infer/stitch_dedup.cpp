// Duplicate suppression: of two fragments of a class where one lies along
// the other, the one lying along goes, whichever of the two scored higher; of
// two that lie along each other, the longer stays.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "stitch.h"

namespace trazel::stitch {
namespace {

// Descending, NaN after every number; equal values are ties.
int compare_desc(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na != nb) return na ? 1 : -1;
  if (na) return 0;
  if (a > b) return -1;
  if (a < b) return 1;
  return 0;
}

// Highest rounded score first, then the longest; ties keep input order.
std::vector<size_t> priority_order(const std::vector<Piece>& pieces, const std::vector<double>& lengths) {
  std::vector<size_t> order(pieces.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    int c = compare_desc(pieces[i].rank, pieces[j].rank);
    if (c != 0) return c < 0;
    return compare_desc(lengths[i], lengths[j]) < 0;
  });
  return order;
}

// False only when p lies farther than `tol` beyond the box along an axis, by
// a margin that rounding cannot bridge: then no sample of the line the box
// holds lies within tol of p.
bool may_lie_within(const Pt& p, const Box& b, double tol) {
  auto beyond = [tol](double gap, double coord, double edge) {
    return gap > tol + 1e-9 * (std::abs(tol) + std::abs(coord) + std::abs(edge));
  };
  return !(beyond(b[0] - p.x, p.x, b[0]) || beyond(p.x - b[2], p.x, b[2]) || beyond(b[1] - p.y, p.y, b[1]) ||
           beyond(p.y - b[3], p.y, b[3]));
}

// The box of a piece's first vertex; the whole box of a piece without one.
Box first_vertex_box(const Piece& p, const Box& box) {
  if (p.pts.empty()) return box;
  const Pt& v = p.pts.front();
  return {v.x, v.y, v.x, v.y};
}

// Kept pieces bucketed by their boxes, for the pieces that may drop a new
// one, and by their first vertices, for those a new one may drop.
struct KeptGrids {
  KeptGrids(const std::vector<Box>& boxes, double margin, size_t n)
      : by_box(boxes, margin, n), by_first_vertex(by_box) {}  // both empty, with one cell size
  void insert(int id, const Box& box, const Box& first_vertex) {
    by_box.insert(id, box);
    by_first_vertex.insert(id, first_vertex);
  }
  BoxGrid by_box, by_first_vertex;
};

// Whether fi lies along piece j: the same class, boxes within dedup_chamfer
// of each other, both ends of fi within it of j, and at least dedup_cover of
// fi within it of j.
bool lies_along(const Piece& fi, size_t j, const std::vector<Piece>& pieces, ProbeCache& cache,
                const DedupLimits& lim) {
  const Piece& fj = pieces[j];
  if (fj.group != fi.group) return false;
  if (!boxes_overlap(fi.box, fj.box, lim.chamfer)) return false;
  // The tests are pure and all must hold, so the two cheap endpoint probes
  // (on samples cached per fragment) run before the coverage.
  if (fi.pts.empty()) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
  if (!may_lie_within(fi.pts.front(), fj.box, lim.chamfer) || !may_lie_within(fi.pts.back(), fj.box, lim.chamfer))
    return false;
  if (!(cache.nearest(j, false, fi.pts.front()).dist <= lim.chamfer)) return false;
  if (!(cache.nearest(j, false, fi.pts.back()).dist <= lim.chamfer)) return false;
  return geom::coverage(fi.pts, fj.pts, lim.chamfer) >= lim.cover;
}

// Whether a kept piece that piece i lies along drops it. One that also lies
// along i and is the shorter does not: it goes for i should nothing else drop
// i, and is listed in `shorter` for that.
bool dropped_by_kept(size_t i, const std::vector<int>& near, const std::vector<char>& kept,
                     const std::vector<Piece>& pieces, const std::vector<double>& lengths, ProbeCache& cache,
                     const DedupLimits& lim, std::vector<size_t>& shorter) {
  shorter.clear();
  for (int id : near) {
    size_t j = static_cast<size_t>(id);
    if (!kept[j] || !lies_along(pieces[i], j, pieces, cache, lim)) continue;
    if (!(lengths[i] > lengths[j]) || !lies_along(pieces[j], i, pieces, cache, lim)) return true;
    shorter.push_back(j);
  }
  return false;
}

}  // namespace

DedupLimits read_dedup_limits(py::handle params) {
  return {arg_float(params.attr("dedup_chamfer"), "dedup_chamfer"),
          arg_float(params.attr("dedup_cover"), "dedup_cover")};
}

// Pieces are taken in priority order. A piece goes when it lies along a
// piece kept at that point, unless that kept piece also lies along it and is
// the shorter. Otherwise it is kept, and each such shorter piece goes, as
// does each kept piece with a higher rounded score (any number ranks above
// NaN) that lies along it. Among equal scores the longer piece comes first,
// so a kept piece is never the shorter there: a kept piece goes only where
// the score put the shorter piece first. (A merged line's rank is its
// rounded mean score, which can round below its pieces' own score.) A piece
// that went stays gone and drops nothing more.
std::vector<size_t> dedup_core(const std::vector<Piece>& pieces, const DedupLimits& lim, double spacing) {
  size_t n = pieces.size();
  std::vector<double> lengths(n);
  std::vector<Box> boxes(n);
  std::vector<const Line*> lines(n);
  for (size_t i = 0; i < n; ++i) {
    lengths[i] = geom::arc_length(pieces[i].pts);
    boxes[i] = pieces[i].box;
    lines[i] = &pieces[i].pts;
  }
  ProbeCache cache(lines, 0.0, spacing);
  // Whether one piece lies along another depends on the two alone, so a
  // piece is tested only against the kept pieces near it, and a stale piece
  // only against the fresh ones (when not every piece is fresh).
  KeptGrids all_kept(boxes, lim.chamfer, n);
  std::optional<KeptGrids> fresh_kept;
  if (!std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.fresh; }))
    fresh_kept.emplace(all_kept);  // empty still
  const std::vector<size_t> order = priority_order(pieces, lengths);
  // Pieces come in descending rounded score (NaN last), so while a piece's
  // score is the first one's, no kept piece scored higher.
  const double top_rank = order.empty() ? 0.0 : pieces[order.front()].rank;
  std::vector<char> kept(n, 0);
  std::vector<size_t> shorter;
  for (size_t i : order) {
    KeptGrids& near = pieces[i].fresh ? all_kept : *fresh_kept;
    // A duplicate's first vertex lies within the tolerance of the line it
    // lies along, so the lines near that vertex are all that can drop it.
    const std::vector<int>& at_start = near.by_box.query(first_vertex_box(pieces[i], boxes[i]));
    if (dropped_by_kept(i, at_start, kept, pieces, lengths, cache, lim, shorter)) continue;
    kept[i] = 1;
    for (size_t j : shorter) kept[j] = 0;
    // Likewise a kept piece lying along this one has its first vertex near
    // this one's box.
    if (compare_desc(top_rank, pieces[i].rank) < 0) {
      for (int j : near.by_first_vertex.query(boxes[i])) {
        const Piece& fj = pieces[static_cast<size_t>(j)];
        if (kept[static_cast<size_t>(j)] && compare_desc(fj.rank, pieces[i].rank) < 0 &&
            lies_along(fj, i, pieces, cache, lim))
          kept[static_cast<size_t>(j)] = 0;
      }
    }
    const Box start = first_vertex_box(pieces[i], boxes[i]);
    all_kept.insert(static_cast<int>(i), boxes[i], start);
    if (fresh_kept && pieces[i].fresh) fresh_kept->insert(static_cast<int>(i), boxes[i], start);
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i)
    if (kept[i]) out.push_back(i);
  return out;
}

py::list py_dedup_fragments(py::object frags, py::object params) {
  py::list list = list_snapshot(arg_list(frags, "frags"));
  py::list out;
  if (list.empty()) return out;
  std::vector<Piece> pieces = read_pieces(list, kClass | kRank | kBox);
  std::vector<size_t> kept;
  if (pieces.size() == 1) {
    kept = {0};
  } else {
    DedupLimits lim = read_dedup_limits(params);
    py::gil_scoped_release nogil;
    kept = dedup_core(pieces, lim);
  }
  for (size_t i : kept) out.append(list[i]);
  return out;
}

}  // namespace trazel::stitch
