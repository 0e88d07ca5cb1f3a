// Internal interface of the stitch module: the C++ core of each stage and the
// Python-facing functions that stitch.cpp binds.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrays.h"
#include "geometry.h"
#include "pyargs.h"

namespace trazel::stitch {
namespace py = pybind11;
using geom::Line;
using geom::Pt;
using Box = std::array<double, 4>;

// Every probe of the first pass's duplicate and join tests samples the other
// line at this many points.
constexpr int64_t kProbeSamples = 64;
// Default of StitchParams.dedup_chamfer.
constexpr double kDefaultDedupChamfer = 8.0;

// Probes of merged lines (the later passes' duplicate and join tests, and the
// merge's projection in every pass) take the 64 samples of a line no longer
// than 63 spacings of half dedup_chamfer, whose samples lie at most that far
// apart, and find the nearest point of a longer line's segments: a point lying
// on the line then reads 0 px away, and a cut lands at its projection.
inline double probe_spacing(double dedup_chamfer) { return dedup_chamfer / 2; }
// Whether a probe at that spacing finds the nearest point of the segments of a
// line of the given length: not for a spacing that is not positive (also NaN).
bool probed_exactly(double length, double spacing);

// The host's max(a, b) and min(a, b): the first argument unless the second
// lies strictly beyond it, so a NaN first argument is kept.
inline double host_max(double a, double b) { return b > a ? b : a; }
inline double host_min(double a, double b) { return b < a ? b : a; }

// The truth value of the host's comparison `a <op> b` (op: Py_EQ, Py_GT, ...).
inline bool host_compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) raise_pending();
  return truth(py::reinterpret_steal<py::object>(r));
}

// ------------------------------------------------------------- records
// stitch_records.cpp

void def_fragment(py::module_& m);
void def_stitch_params(py::module_& m);
py::tuple cut_flags(py::object points_local, py::object chip_x0, py::object chip_y0, py::object chip_w,
                    py::object chip_h, py::object image_w, py::object image_h, py::object eps);

// -------------------------------------------------------------- probes
// stitch_probes.cpp

struct Nearest {
  double dist;  // to the nearest sample, or nearest point of the segments
  double pos;   // arc position of that sample or point
  bool inside;  // neither the first nor the last sample; strictly between 0 and the length
};

// Nearest of n samples already taken of a line of the given length.
Nearest nearest_on_samples(Pt p, const Pt* dense, int64_t n, double length);
Nearest nearest_on_polyline(Pt p, const Line& poly, int64_t n);
// Nearest point of the segments of a line of the given length (its arc_length).
Nearest nearest_on_segments(Pt p, const Line& poly, double length);
// The probe that `spacing` gives the line: 64 samples, or its segments.
Nearest probe(Pt p, const Line& poly, double spacing);
Pt unit(Pt v);
Pt travel_direction_at_end(const Line& pts, double tangent_len);
Pt travel_direction_at(const Line& pts, double s, double tangent_len);
bool boxes_overlap(const Box& a, const Box& b, double margin);
Line reversed(const Line& p);

py::tuple py_nearest_on_polyline(py::object p, py::object poly, py::object n);
py::array_t<double> py_travel_direction_at_end(py::object pts, py::object tangent_len);
py::array_t<double> py_travel_direction_at(py::object pts, py::object s, py::object tangent_len);
py::array_t<double> py_unit(py::object v);
bool py_boxes_overlap(py::object a, py::object b, py::object margin);

// --------------------------------------------------- fragment read-out
// stitch_pieces.cpp

// Length-weighted score sums of a merged line: sum of score x weight and of
// the weights, every fragment weighted by its full length.
struct ScoreSums {
  double score_acc = 0, total_len = 0;
  double mean() const { return score_acc / host_max(total_len, 1e-6); }
};

// One fragment as the stages read it, or a line merged by an earlier pass.
struct Piece {
  py::handle frag;  // borrowed: the caller's list keeps it alive; a merged line's first fragment
  Line pts;
  Box box{};
  int group = 0;       // pieces share a group exactly when their category_id values are equal
  double score = 0;    // float(score)
  double rank = 0;     // round(score, 3): duplicate priority
  bool cut[2] = {false, false};
  std::optional<ScoreSums> sums;  // a merged line's: its score is their mean
  // False for a line that the last pass did not merge. Pairs of such stale
  // pieces were compared by an earlier pass on the same lines, flags and
  // priorities, and are not compared again.
  bool fresh = true;
};

enum PieceField : unsigned { kClass = 1, kScore = 2, kRank = 4, kCuts = 8, kBox = 16 };

// Reads the fields named by `fields` (points always) of every fragment.
std::vector<Piece> read_pieces(const py::list& frags, unsigned fields);
// Reads more fields of one piece (any but kClass).
void read_piece_fields(Piece& p, unsigned fields);

// Lines resampled and measured in either direction of travel, each computed
// once on first use (reversed = travelled from the last vertex to the first).
// Each line is probed as `spacing` gives its length (probed_exactly; 0 for
// the first pass's 64 samples of every line).
class ProbeCache {
 public:
  ProbeCache(std::vector<const Line*> lines, double tangent_len, double spacing = 0.0);
  const Line& line(size_t i, bool rev);
  double length(size_t i, bool rev);
  Pt end_direction(size_t i, bool rev);
  // Nearest of line i's samples, or point of its segments, to p.
  Nearest nearest(size_t i, bool rev, Pt p);

 private:
  struct Entry {
    Line rev_pts;
    std::vector<Pt> dense;
    double length = 0;
    Pt end_dir{0, 0};
    bool has_line = false, has_dense = false, has_length = false, has_dir = false;
  };
  Entry& entry(size_t i, bool rev) { return entries_[2 * i + (rev ? 1 : 0)]; }
  std::vector<const Line*> lines_;
  std::vector<Entry> entries_;
  double tangent_len_, spacing_;
};

// ------------------------------------------------------------ box grid
// stitch_boxgrid.cpp

// Boxes bucketed on a uniform grid so that the pairs whose boxes may lie
// within `margin` of each other are found without looking at every pair.
// A query yields a superset of the inserted boxes that boxes_overlap can
// accept; callers still run the exact test. Boxes that are not finite or
// span too many cells are offered to every query.
class BoxGrid {
 public:
  // Cell size from the boxes to be inserted; ids run below max_id.
  BoxGrid(const std::vector<Box>& boxes, double margin, size_t max_id);
  void insert(int id, const Box& b);
  // Every inserted id that may overlap b, each once, in no fixed order.
  const std::vector<int>& query(const Box& b);

 private:
  struct CellRange {
    int64_t x0, y0, x1, y1;
    bool bounded;  // false: offered to or searched through everything
  };
  CellRange cells_of(const Box& b, double grow, int pad) const;
  void hit(int id);

  double cell_ = 1.0, margin_ = 0.0;
  bool prune_ = true;
  std::unordered_map<uint64_t, std::vector<int>> cells_;
  std::vector<int> everywhere_, all_, hits_;
  std::vector<uint32_t> stamp_;
  uint32_t tick_ = 0;
};

// -------------------------------------------------------------- stages

struct DedupLimits {
  double chamfer, cover;
};
// Positions of the surviving pieces, ascending; `spacing` as for ProbeCache.
std::vector<size_t> dedup_core(const std::vector<Piece>& pieces, const DedupLimits& lim, double spacing = 0.0);
DedupLimits read_dedup_limits(py::handle params);
py::list py_dedup_fragments(py::object frags, py::object params);  // stitch_dedup.cpp

struct JoinLimits {
  double dedup_chamfer, join_dist, join_angle_deg, tangent_len;
};
struct Candidate {
  double cost;
  int i, end_i, j, end_j;
};
JoinLimits read_join_limits(py::handle params);
std::optional<std::pair<double, double>> continuation(ProbeCache& cache, size_t a, bool a_rev, size_t b, bool b_rev,
                                                      const JoinLimits& lim);
// Candidates in ascending cost (NaN last), ties in listing order; `spacing`
// as for ProbeCache.
std::vector<Candidate> join_candidates_core(const std::vector<Piece>& pieces, const JoinLimits& lim,
                                            double spacing = 0.0);
py::object py_continuation(py::object a_fwd, py::object b_fwd, py::object params);  // stitch_joins.cpp
py::list py_join_candidates(py::object frags, py::object params);

// ------------------------------------------------------- chains, merge
// stitch_chains.cpp

using ChainStep = std::pair<int64_t, bool>;  // (fragment index, reversed)
using Chain = std::vector<ChainStep>;

// partner[2 * i + end] = 2 * j + end_j, or -1 for a free end.
std::vector<Chain> walk_chains_core(size_t n, const std::vector<int64_t>& partner);
std::vector<int64_t> accept_joins(size_t n, const std::vector<Candidate>& cands);

struct MergeInput {
  const Line* pts;
  bool rev;
  double score;
  const ScoreSums* sums = nullptr;  // a merged line adds its own sums in place of score x length
};
struct MergedLine {
  Line pts;
  ScoreSums sums;
};
// Each further piece's first vertex is projected onto the line so far with
// the probe that `spacing` gives that line.
MergedLine merge_chain_core(const std::vector<MergeInput>& pieces, double spacing);
Line cut_at(const Line& poly, double s);

py::list py_walk_chains(py::object frags, py::object partner);
py::tuple py_merge_chain(py::object frags, py::object chain);
py::array_t<double> py_cut_at(py::object poly, py::object s);

// ------------------------------------------------------ results, driver
// stitch_result.cpp, stitch_driver.cpp

// The finished record; `flags` belong to the first and last vertex of pts.
py::dict make_result(Line pts, py::handle cid, double score, std::array<bool, 2> flags, py::handle params,
                     py::handle labelspace, bool straighten_2pt);
// The same from a record's own objects (cid, score, cut_ends as given).
py::dict result_of_objects(Line pts, py::handle cid, py::handle score, py::handle cut_ends, py::handle params,
                           py::handle labelspace, bool straighten_2pt);
py::dict py_result(py::object points, py::object cid, py::object score, py::object cut_ends, py::object params,
                   py::object labelspace, py::object straighten_2pt);
py::list py_stitch(py::handle params_cls, py::object fragments, py::object params, py::object labelspace, py::object straighten_2pt);

}  // namespace trazel::stitch
