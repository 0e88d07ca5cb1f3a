// The stitch driver: duplicates, joins, chains and merging, repeated on the
// merged lines until nothing more joins, then the result records.
#include <string>

#include "pyclass.h"
#include "stitch.h"

namespace trazel::stitch {
namespace {

struct Merged {
  Line pts;
  ScoreSums sums;
  size_t first;  // index of the chain's first piece
  size_t pieces;
  std::array<bool, 2> flags;
};

// Flags of the ends through which a chain enters its first piece and leaves its last.
std::array<bool, 2> chain_flags(const std::vector<Piece>& pieces, const Chain& chain) {
  const ChainStep& a = chain.front();
  const ChainStep& b = chain.back();
  const Piece& first = pieces[static_cast<size_t>(a.first)];
  const Piece& last = pieces[static_cast<size_t>(b.first)];
  return {a.second ? first.cut[1] : first.cut[0], b.second ? last.cut[0] : last.cut[1]};
}

// Spacings as ProbeCache and merge_chain_core take them: of the join tests'
// probes, and of the merge's projections.
struct Spacings {
  double probe, merge;
};

std::vector<Merged> join_and_merge(const std::vector<Piece>& pieces, const std::optional<JoinLimits>& lim,
                                   const Spacings& spacing) {
  std::vector<Candidate> cands;
  if (lim) cands = join_candidates_core(pieces, *lim, spacing.probe);
  std::vector<int64_t> partner = accept_joins(pieces.size(), cands);
  std::vector<Merged> out;
  for (const Chain& chain : walk_chains_core(pieces.size(), partner)) {
    std::vector<MergeInput> in;
    in.reserve(chain.size());
    for (const ChainStep& s : chain) {
      const Piece& p = pieces[static_cast<size_t>(s.first)];
      in.push_back({&p.pts, s.second, p.score, p.sums ? &*p.sums : nullptr});
    }
    MergedLine m = merge_chain_core(in, spacing.merge);
    out.push_back({std::move(m.pts), m.sums, static_cast<size_t>(chain.front().first), chain.size(),
                   chain_flags(pieces, chain)});
  }
  return out;
}

// Joining off: every fragment becomes its own record, in input order.
py::list records_unjoined(const py::list& work, std::vector<Line>& lines, py::handle params, py::handle labelspace,
                          bool straighten) {
  py::list out;
  for (size_t i = 0; i < lines.size(); ++i) {
    py::handle f = work[i];
    out.append(result_of_objects(std::move(lines[i]), f.attr("category_id"), f.attr("score"), f.attr("cut_ends"),
                                 params, labelspace, straighten));
  }
  return out;
}

std::vector<Piece> pieces_at(std::vector<Piece>& pieces, const std::vector<size_t>& kept) {
  std::vector<Piece> out;
  out.reserve(kept.size());
  for (size_t i : kept) out.push_back(std::move(pieces[i]));
  return out;
}

// The fragments that duplicate suppression keeps, with their flags and scores
// read; `lim` holds the limits when there was more than one fragment to compare.
std::vector<Piece> survivors_of(const py::list& work, py::handle params, std::optional<DedupLimits>& lim) {
  std::vector<Piece> pieces = read_pieces(work, kClass | kRank | kBox);
  std::vector<size_t> kept{0};
  if (pieces.size() > 1) {
    lim = read_dedup_limits(params);
    py::gil_scoped_release nogil;
    kept = dedup_core(pieces, *lim);
  }
  std::vector<Piece> survivors = pieces_at(pieces, kept);
  for (Piece& p : survivors) read_piece_fields(p, kCuts | kScore);
  return survivors;
}

// The lines a pass merged as the pieces of the next pass. A line that joined
// nothing is the piece it was, now with the sums of its score.
std::vector<Piece> next_pieces(std::vector<Piece>& pieces, std::vector<Merged>& merged) {
  py::object round = import_attr("builtins", "round");
  std::vector<Piece> out;
  out.reserve(merged.size());
  for (Merged& m : merged) {
    const Piece& head = pieces[m.first];
    Piece p;
    p.frag = head.frag;
    p.group = head.group;
    p.pts = std::move(m.pts);
    p.cut[0] = m.flags[0];
    p.cut[1] = m.flags[1];
    p.sums = m.sums;
    p.fresh = m.pieces > 1;
    if (p.fresh) {
      p.box = geom::bbox(p.pts);
      p.score = m.sums.mean();
      p.rank = arg_float(round(py::float_(p.score), 3), "rounded score");
    } else {
      p.box = head.box;
      p.score = head.score;
      p.rank = head.rank;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Whether a probe at `spacing` finds the nearest point of the line's
// segments in place of the first pass's samples, in either direction of
// travel.
bool probed_exactly_either_way(const Line& pts, double spacing) {
  return probed_exactly(geom::arc_length(pts), spacing) || probed_exactly(geom::arc_length(reversed(pts)), spacing);
}

// Duplicate suppression, joins and merging, repeated on the merged lines
// until a pass joins nothing. The first pass's duplicate and join tests take
// 64 samples of every line; later passes, and the merges of every pass, find
// the nearest point of the segments of a line longer than 63 spacings of half
// dedup_chamfer. A pass compares only pairs with a line that the pass before
// it merged, or, in the second pass, that the first pass probed by samples in
// place of its segments: every other pair it would compare as before, and so
// drop or join nothing new. `pieces` ends as the last pass's pieces, which
// the merged lines returned index.
std::vector<Merged> stitch_passes(std::vector<Piece>& pieces, std::optional<DedupLimits> dedup_lim,
                                  const std::optional<JoinLimits>& join_lim, py::handle params) {
  // Chains of more than one piece, and so later passes, need join limits.
  double spacing = join_lim ? probe_spacing(join_lim->dedup_chamfer) : 0.0;
  Spacings first{0.0, spacing}, later{spacing, spacing};
  std::vector<Merged> merged;
  for (int pass = 1;; ++pass) {
    {
      py::gil_scoped_release nogil;
      merged = join_and_merge(pieces, join_lim, pass == 1 ? first : later);
    }
    if (merged.size() == pieces.size()) return merged;
    pieces = next_pieces(pieces, merged);
    if (pass == 1)
      for (Piece& p : pieces) p.fresh = p.fresh || probed_exactly_either_way(p.pts, spacing);
    if (!dedup_lim) dedup_lim = read_dedup_limits(params);
    std::vector<size_t> kept;
    {
      py::gil_scoped_release nogil;
      kept = dedup_core(pieces, *dedup_lim, spacing);
    }
    pieces = pieces_at(pieces, kept);
  }
}

// A flag argument by its truth value; a value without one is refused with a
// type error, whatever error its own truth test raised.
bool flag_argument(py::handle v, const char* name) {
  try {
    return truth(v);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError)) throw;
    std::string msg = std::string(name) + " must have a truth value, got " + type_name(v);
    py::raise_from(e, PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
  }
}

}  // namespace

py::list py_stitch(py::handle params_cls, py::object fragments, py::object params, py::object labelspace,
                   py::object straighten_2pt) {
  py::list given = list_snapshot(arg_list(fragments, "fragments"));
  bool straighten = flag_argument(straighten_2pt, "straighten_2pt");
  if (!truth(params)) params = params_cls();

  py::list work;
  std::vector<Line> lines;
  for (py::handle f : given) {
    Line pts = to_line(f.attr("points"));
    if (pts.size() > 1) {
      work.append(f);
      lines.push_back(std::move(pts));
    }
  }
  if (work.empty()) return py::list();
  if (!truth(params.attr("enabled"))) return records_unjoined(work, lines, params, labelspace, straighten);

  std::optional<DedupLimits> dedup_lim;
  std::vector<Piece> pieces = survivors_of(work, params, dedup_lim);
  size_t cut_count = 0;
  for (const Piece& p : pieces) cut_count += (p.cut[0] || p.cut[1]) ? 1 : 0;
  std::optional<JoinLimits> join_lim;
  if (cut_count > 1) join_lim = read_join_limits(params);
  std::vector<Merged> merged = stitch_passes(pieces, dedup_lim, join_lim, params);
  py::list out;
  for (Merged& m : merged)
    out.append(make_result(std::move(m.pts), pieces[m.first].frag.attr("category_id"), m.sums.mean(), m.flags,
                           params, labelspace, straighten));
  return out;
}

}  // namespace trazel::stitch
