// The stitch driver: duplicates, joins, chains, merging and result records.
#include <string>

#include "stitch.h"

namespace trazel::stitch {
namespace {

struct Merged {
  Line pts;
  double score;
  size_t first;  // survivor index of the chain's first piece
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

std::vector<Merged> join_and_merge(const std::vector<Piece>& pieces, const std::optional<JoinLimits>& lim) {
  std::vector<Candidate> cands;
  if (lim) cands = join_candidates_core(pieces, *lim);
  std::vector<int64_t> partner = accept_joins(pieces.size(), cands);
  std::vector<Merged> out;
  for (const Chain& chain : walk_chains_core(pieces.size(), partner)) {
    std::vector<MergeInput> in;
    in.reserve(chain.size());
    for (const ChainStep& s : chain) {
      const Piece& p = pieces[static_cast<size_t>(s.first)];
      in.push_back({&p.pts, s.second, p.score});
    }
    auto [pts, score] = merge_chain_core(in);
    out.push_back({std::move(pts), score, static_cast<size_t>(chain.front().first), chain_flags(pieces, chain)});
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

// The fragments that duplicate suppression keeps, with their flags and scores read.
std::vector<Piece> survivors_of(const py::list& work, py::handle params) {
  std::vector<Piece> pieces = read_pieces(work, kClass | kRank | kBox);
  std::vector<size_t> kept{0};
  if (pieces.size() > 1) {
    DedupLimits lim = read_dedup_limits(params);
    py::gil_scoped_release nogil;
    kept = dedup_core(pieces, lim);
  }
  std::vector<Piece> survivors;
  survivors.reserve(kept.size());
  for (size_t i : kept) {
    survivors.push_back(std::move(pieces[i]));
    read_piece_fields(survivors.back(), kCuts | kScore);
  }
  return survivors;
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

  std::vector<Piece> survivors = survivors_of(work, params);
  size_t cut_count = 0;
  for (const Piece& p : survivors) cut_count += (p.cut[0] || p.cut[1]) ? 1 : 0;
  std::optional<JoinLimits> lim;
  if (cut_count > 1) lim = read_join_limits(params);
  std::vector<Merged> merged;
  {
    py::gil_scoped_release nogil;
    merged = join_and_merge(survivors, lim);
  }
  py::list out;
  for (Merged& m : merged)
    out.append(make_result(std::move(m.pts), survivors[m.first].frag.attr("category_id"), m.score, m.flags, params,
                           labelspace, straighten));
  return out;
}

}  // namespace trazel::stitch
