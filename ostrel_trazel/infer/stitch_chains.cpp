// Greedy joins, the chain walk, and merging a chain into one line.
#include <cmath>
#include <unordered_set>

#include "stitch.h"

namespace trazel::stitch {
namespace {

using End = std::optional<std::pair<int64_t, int64_t>>;

// 1 - end for the end numbers of a caller's partner map, which need not be
// 0 or 1: wraps instead of overflowing.
inline int64_t other_end(int64_t end) { return static_cast<int64_t>(uint64_t{1} - static_cast<uint64_t>(end)); }

// The walk over any partner map: lookup(index, end) gives the joined end.
template <class Lookup>
std::vector<Chain> walk(int64_t n, Lookup&& lookup) {
  // Shared by all starts: a fragment placed in one chain is never put in another and never begins
  // a new one.
  std::unordered_set<int64_t> visited;
  std::vector<Chain> chains;
  for (int64_t start = 0; start < n; ++start) {
    if (visited.count(start)) continue;
    // Back to the head: leave each fragment through the end opposite to the
    // one the walk arrived at, until a free end or a fragment already met.
    int64_t head = start, head_end = 0;
    // Stops the backward walk on a ring. If 0 and 1 are joined at both ends, start 0 leaves by end
    // 0, reaches 1 at its end 1, leaves by end 0 and meets 0 again; the chain then begins at 1 and
    // runs 1, 0.
    std::unordered_set<int64_t> seen{start};
    for (End e = lookup(head, head_end); e && !seen.count(e->first); e = lookup(head, head_end)) {
      seen.insert(e->first);
      head = e->first;
      head_end = other_end(e->second);
    }
    Chain chain;
    int64_t current = head, entry = head_end;
    while (!visited.count(current)) {
      visited.insert(current);
      // A fragment entered at end 1 is travelled from its last vertex to its first, hence the
      // reversed flag.
      chain.push_back({current, entry == 1});
      End e = lookup(current, other_end(entry));
      if (!e) break;
      current = e->first;
      entry = e->second;
    }
    chains.push_back(std::move(chain));
  }
  return chains;
}

}  // namespace

// Ends are numbered 2 * index + end, so end 1 of fragment 3 is 7. Candidates are taken in the
// order given, so they must arrive cheapest first; one that needs an end already taken is skipped.
// Both directions are written, which lets the walk follow a join from either side; -1 marks a free
// end.
std::vector<int64_t> accept_joins(size_t n, const std::vector<Candidate>& cands) {
  std::vector<int64_t> partner(2 * n, -1);
  for (const Candidate& c : cands) {
    int64_t a = 2 * int64_t(c.i) + c.end_i, b = 2 * int64_t(c.j) + c.end_j;
    if (partner[a] >= 0 || partner[b] >= 0) continue;
    partner[a] = b;
    partner[b] = a;
  }
  return partner;
}

std::vector<Chain> walk_chains_core(size_t n, const std::vector<int64_t>& partner) {
  return walk(static_cast<int64_t>(n), [&](int64_t i, int64_t end) -> End {
    int64_t p = partner[static_cast<size_t>(2 * i + end)];
    if (p < 0) return std::nullopt;
    // Undoes the numbering of accept_joins: 7 gives fragment 3, end 1. The negative case has to be
    // gone before this division.
    return std::make_pair(p / 2, p % 2);
  });
}

// Keeps the vertices before arc length s and closes the line with the point at s. With cumulative
// lengths 0, 4, 10 and s = 6 the first two vertices stay; with s = 4 only the first does, as the
// point at s replaces the second. An s at or before the start leaves a single point.
Line cut_at(const Line& poly, double s) {
  std::vector<double> cum = geom::cumulative_length(poly);
  Line kept;
  for (size_t k = 0; k < poly.size(); ++k)
    if (cum[k] < s - 1e-9) kept.push_back(poly[k]);
  Pt end = geom::point_at_arclength(poly, s);
  if (kept.empty()) return Line{end};
  kept.push_back(end);
  return geom::dedupe(kept);
}

MergedLine merge_chain_core(const std::vector<MergeInput>& pieces, double spacing) {
  Line merged;
  double total_len = 0.0, score_acc = 0.0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    Line flipped;
    const Line* oriented = pieces[k].pts;
    if (pieces[k].rev) {
      flipped = reversed(*pieces[k].pts);
      oriented = &flipped;
    }
    if (const ScoreSums* own = pieces[k].sums) {
      total_len += own->total_len;
      score_acc += own->score_acc;
    } else {
      double weight = host_max(geom::arc_length(*oriented), 1e-6);
      total_len += weight;
      score_acc += pieces[k].score * weight;
    }
    if (k == 0) {
      merged = *oriented;
      continue;
    }
    if (oriented->empty()) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    // The overlap band is kept once, from the new piece: what the line so far
    // holds beyond the projection of the piece's first vertex is dropped.
    double s = probe(oriented->front(), merged, spacing).pos;
    if (s < geom::arc_length(merged) - 1e-6) merged = cut_at(merged, s);
    merged.insert(merged.end(), oriented->begin(), oriented->end());
    merged = geom::dedupe(merged);
  }
  return {std::move(merged), {score_acc, total_len}};
}

// ------------------------------------------------------------ Python face

namespace {

std::pair<int64_t, int64_t> end_pair(py::handle v) {
  if (!PyTuple_Check(v.ptr())) raise_kind("partner value", "a tuple", v);
  py::tuple t = py::reinterpret_borrow<py::tuple>(v);
  if (t.size() != 2) raise_value("partner value must be an (index, end) pair, got " + std::to_string(t.size()) + " items");
  return {arg_int(t[0], "partner index"), arg_int(t[1], "partner end")};
}

ChainStep chain_step(py::handle v) {
  if (!PyTuple_Check(v.ptr())) raise_kind("chain element", "a tuple", v);
  py::tuple t = py::reinterpret_borrow<py::tuple>(v);
  if (t.size() != 2) raise_value("chain element must be an (index, reversed) pair, got " + std::to_string(t.size()) + " items");
  return {arg_int(t[0], "chain index"), truth(t[1])};
}

// Follows Python indexing: -1 is the last item, and an index out of range raises IndexError. The
// call returns a new reference, which is why it is stolen.
py::object list_item(const py::list& l, int64_t idx) {
  PyObject* r = PySequence_GetItem(l.ptr(), static_cast<Py_ssize_t>(idx));
  if (!r) raise_pending();
  return py::reinterpret_steal<py::object>(r);
}

double score_of(py::handle frag) {
  py::object s = frag.attr("score");
  return arg_float(s, "score");
}

py::object reversed_view(py::handle arr) {
  PyObject* step = PyLong_FromLong(-1);
  PyObject* sl = PySlice_New(Py_None, Py_None, step);
  // The slice holds its own reference to the step, so ours is dropped at once, whether or not the
  // slice was made.
  Py_DECREF(step);
  if (!sl) raise_pending();
  py::object slice = py::reinterpret_steal<py::object>(sl);
  PyObject* r = PyObject_GetItem(arr.ptr(), slice.ptr());
  if (!r) raise_pending();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

// Only the length of frags matters here. A key missing from partner and a key mapped to None both
// mean a free end.
py::list py_walk_chains(py::object frags, py::object partner) {
  int64_t n = static_cast<int64_t>(arg_list(frags, "frags").size());
  py::dict map = arg_dict(partner, "partner");
  std::vector<Chain> chains = walk(n, [&](int64_t i, int64_t end) -> End {
    py::tuple key = py::make_tuple(py::int_(i), py::int_(end));
    PyObject* v = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!v) {
      // A null result is either a missing key or an error raised while hashing or comparing; only
      // the latter is passed on.
      if (PyErr_Occurred()) raise_pending();
      return std::nullopt;
    }
    if (v == Py_None) return std::nullopt;
    return end_pair(v);
  });
  py::list out;
  for (const Chain& c : chains) {
    py::list steps;
    for (const ChainStep& s : c) steps.append(py::make_tuple(py::int_(s.first), py::bool_(s.second)));
    out.append(steps);
  }
  return out;
}

py::tuple py_merge_chain(py::object frags, py::object chain) {
  py::list fl = arg_list(frags, "frags");
  py::list cl = list_snapshot(arg_list(chain, "chain"));
  if (cl.empty()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  std::vector<ChainStep> steps;
  for (py::handle v : cl) steps.push_back(chain_step(v));
  if (steps.size() == 1) {
    // A single piece comes back as it is: the fragment's own array or a reversed view of it.
    py::object frag = list_item(fl, steps[0].first);
    py::object pts = frag.attr("points");
    py::object oriented = steps[0].second ? reversed_view(pts) : pts;
    double score = score_of(frag);
    double weight = host_max(geom::arc_length(to_line(oriented)), 1e-6);
    // The same sums as a longer chain: they start from 0.0 (so a -0.0 score gives 0.0).
    double total_len = 0.0 + weight, score_acc = 0.0 + score * weight;
    return py::make_tuple(oriented, py::float_(score_acc / host_max(total_len, 1e-6)));
  }
  std::vector<Line> lines(steps.size());
  std::vector<MergeInput> in(steps.size());
  for (size_t k = 0; k < steps.size(); ++k) {
    py::object frag = list_item(fl, steps[k].first);
    lines[k] = to_line(frag.attr("points"));
    in[k] = {&lines[k], steps[k].second, score_of(frag)};
  }
  MergedLine r;
  {
    py::gil_scoped_release nogil;
    // No parameters here: the projection probes as stitch does by default.
    r = merge_chain_core(in, probe_spacing(kDefaultDedupChamfer));
  }
  return py::make_tuple(from_line(r.pts), py::float_(r.sums.mean()));
}

py::array_t<double> py_cut_at(py::object poly, py::object s) {
  // Read before the polyline is converted, so a bad s is reported first.
  double at = arg_float(s, "s");
  return from_line(cut_at(to_line(poly), at));
}

}  // namespace trazel::stitch
