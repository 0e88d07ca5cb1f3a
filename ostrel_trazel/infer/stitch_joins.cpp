// Join candidates: pairs of cut ends at which one line continues the other.
#include <algorithm>
#include <cmath>

#include "stitch.h"

namespace trazel::stitch {
namespace {

// math.degrees multiplies by this constant.
constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;

// Ascending cost with NaN after every number; ties in listing order, which
// is the order of (i, end_i, j, end_j).
bool candidate_before(const Candidate& a, const Candidate& b) {
  bool na = std::isnan(a.cost), nb = std::isnan(b.cost);
  if (na != nb) return nb;
  if (!na && a.cost != b.cost) return a.cost < b.cost;
  if (a.i != b.i) return a.i < b.i;
  if (a.end_i != b.end_i) return a.end_i < b.end_i;
  if (a.j != b.j) return a.j < b.j;
  return a.end_j < b.end_j;
}

void evaluate_pair(ProbeCache& cache, int i, int end_i, int j, int end_j, const JoinLimits& lim,
                   std::vector<Candidate>& out) {
  // i travels towards its cut end, j away from its cut end.
  bool i_rev = end_i == 0, j_rev = end_j == 1;
  auto r1 = continuation(cache, static_cast<size_t>(i), i_rev, static_cast<size_t>(j), j_rev, lim);
  if (!r1) return;
  auto r2 = continuation(cache, static_cast<size_t>(j), !j_rev, static_cast<size_t>(i), !i_rev, lim);
  if (!r2) return;
  double cost = (r1->first + r2->first) + 0.5 * (r1->second + r2->second);
  out.push_back({cost, i, end_i, j, end_j});
}

// Every pair of a cut end of piece a and one of piece b, a < b.
void evaluate_fragments(ProbeCache& cache, const std::vector<Piece>& pieces, int a, int b, const JoinLimits& lim,
                        std::vector<Candidate>& out) {
  const Piece& fa = pieces[static_cast<size_t>(a)];
  const Piece& fb = pieces[static_cast<size_t>(b)];
  for (int end_a = 0; end_a < 2; ++end_a) {
    if (!fa.cut[end_a]) continue;
    for (int end_b = 0; end_b < 2; ++end_b)
      if (fb.cut[end_b]) evaluate_pair(cache, a, end_a, b, end_b, lim, out);
  }
}

py::tuple candidate_tuple(const Candidate& c) {
  return py::make_tuple(py::float_(c.cost), py::int_(c.i), py::int_(c.end_i), py::int_(c.j), py::int_(c.end_j));
}

}  // namespace

JoinLimits read_join_limits(py::handle params) {
  return {arg_float(params.attr("dedup_chamfer"), "dedup_chamfer"), arg_float(params.attr("join_dist"), "join_dist"),
          arg_float(params.attr("join_angle_deg"), "join_angle_deg"),
          arg_float(params.attr("tangent_len"), "tangent_len")};
}

std::optional<std::pair<double, double>> continuation(ProbeCache& cache, size_t a, bool a_rev, size_t b, bool b_rev,
                                                      const JoinLimits& lim) {
  const Line& a_line = cache.line(a, a_rev);
  const Line& b_line = cache.line(b, b_rev);
  if (a_line.empty()) throw py::index_error("index -1 is out of bounds for axis 0 with size 0");
  Pt p = a_line.back();  // an empty b is refused by its resampling below
  Nearest near = cache.nearest(b, b_rev, p);
  double dist, s = near.pos;
  if (near.inside) {
    if (near.dist > lim.dedup_chamfer) return std::nullopt;
    dist = near.dist;
  } else {
    double dx = p.x - b_line.front().x, dy = p.y - b_line.front().y;
    double gap = std::sqrt(dx * dx + dy * dy);
    if (gap > lim.join_dist) return std::nullopt;
    if (near.dist > lim.join_dist) return std::nullopt;
    dist = gap;
    s = 0.0;
  }
  Pt da = cache.end_direction(a, a_rev);
  Pt db = travel_direction_at(b_line, s, lim.tangent_len);
  double cos = da.x * db.x + da.y * db.y;
  double c = cos < 1.0 ? cos : 1.0;  // min(1.0, cos): NaN becomes 1.0
  c = c > -1.0 ? c : -1.0;
  double angle = std::acos(c) * kRadToDeg;
  if (angle > lim.join_angle_deg) return std::nullopt;
  return std::make_pair(dist, angle);
}

std::vector<Candidate> join_candidates_core(const std::vector<Piece>& pieces, const JoinLimits& lim,
                                            double spacing) {
  size_t n = pieces.size();
  std::vector<int> cut;
  std::vector<Box> cut_boxes;
  for (size_t i = 0; i < n; ++i)
    if (pieces[i].cut[0] || pieces[i].cut[1]) {
      cut.push_back(static_cast<int>(i));
      cut_boxes.push_back(pieces[i].box);
    }
  std::vector<const Line*> lines(n);
  for (size_t i = 0; i < n; ++i) lines[i] = &pieces[i].pts;
  ProbeCache cache(lines, lim.tangent_len, spacing);
  // Only fragments whose boxes may lie within join_dist of each other can
  // pass the box test; every other pair is skipped by it anyway.
  BoxGrid grid(cut_boxes, lim.join_dist, n);
  for (int i : cut) grid.insert(i, pieces[static_cast<size_t>(i)].box);
  std::vector<Candidate> out;
  std::vector<int> others;
  // Every pair with a fresh piece, looked at once from the side of a fresh
  // piece; the sort below orders the candidates whatever the listing order.
  for (int i : cut) {
    const Piece& fi = pieces[static_cast<size_t>(i)];
    if (!fi.fresh) continue;
    others.clear();
    for (int j : grid.query(fi.box))
      if (j > i || (j < i && !pieces[static_cast<size_t>(j)].fresh)) others.push_back(j);
    std::stable_sort(others.begin(), others.end());
    for (int j : others) {
      const Piece& fj = pieces[static_cast<size_t>(j)];
      if (fj.group != fi.group || !boxes_overlap(fi.box, fj.box, lim.join_dist)) continue;
      evaluate_fragments(cache, pieces, std::min(i, j), std::max(i, j), lim, out);
    }
  }
  std::stable_sort(out.begin(), out.end(), candidate_before);
  return out;
}

py::object py_continuation(py::object a_fwd, py::object b_fwd, py::object params) {
  Line a = to_line(a_fwd), b = to_line(b_fwd);
  JoinLimits lim = read_join_limits(params);
  ProbeCache cache({&a, &b}, lim.tangent_len);
  auto r = continuation(cache, 0, false, 1, false, lim);
  if (!r) return py::none();
  return py::make_tuple(py::float_(r->first), py::float_(r->second));
}

py::list py_join_candidates(py::object frags, py::object params) {
  py::list list = list_snapshot(arg_list(frags, "frags"));
  py::list out;
  if (list.empty()) return out;
  std::vector<Piece> pieces = read_pieces(list, kClass | kCuts | kBox);
  size_t cut_count = 0;
  for (const Piece& p : pieces) cut_count += (p.cut[0] || p.cut[1]) ? 1 : 0;
  if (cut_count < 2) return out;
  JoinLimits lim = read_join_limits(params);
  std::vector<Candidate> cands;
  {
    py::gil_scoped_release nogil;
    cands = join_candidates_core(pieces, lim);
  }
  for (const Candidate& c : cands) out.append(candidate_tuple(c));
  return out;
}

}  // namespace trazel::stitch
