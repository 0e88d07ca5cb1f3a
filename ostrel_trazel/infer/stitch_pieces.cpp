// Fragments read once into C++ pieces, and the per-direction probe cache.
#include "pyclass.h"
#include "stitch.h"

namespace trazel::stitch {
namespace {

// Group numbers by the host's equality of the ids. Hashable ids that equal
// themselves go through a dictionary; anything else (unhashable ids, NaN)
// is compared with one representative of every group found so far.
std::vector<int> class_groups(const std::vector<py::object>& ids) {
  std::vector<int> out(ids.size());
  py::dict seen;
  bool hashable = true;
  for (const auto& id : ids) {
    if (PyObject_Hash(id.ptr()) == -1) {
      PyErr_Clear();
      hashable = false;
      break;
    }
    try {
      if (!host_compare(id, id, Py_EQ)) {
        hashable = false;
        break;
      }
    } catch (py::error_already_set&) {
      hashable = false;
      break;
    }
  }
  if (hashable) {
    for (size_t i = 0; i < ids.size(); ++i) {
      PyObject* g = PyDict_GetItemWithError(seen.ptr(), ids[i].ptr());
      if (!g && PyErr_Occurred()) raise_pending();
      if (g) {
        out[i] = static_cast<int>(PyLong_AsLong(g));
      } else {
        out[i] = static_cast<int>(PyDict_Size(seen.ptr()));
        seen[ids[i]] = py::int_(out[i]);
      }
    }
    return out;
  }
  std::vector<size_t> reps;
  for (size_t i = 0; i < ids.size(); ++i) {
    int g = -1;
    for (size_t r = 0; r < reps.size() && g < 0; ++r)
      if (host_compare(ids[i], ids[reps[r]], Py_EQ)) g = static_cast<int>(r);
    if (g < 0) {
      g = static_cast<int>(reps.size());
      reps.push_back(i);
    }
    out[i] = g;
  }
  return out;
}

}  // namespace

void read_piece_fields(Piece& p, unsigned fields) {
  // The priority rounds the stored object with the host's round: a Python
  // float and a NumPy float of one value may round differently.
  if (fields & kRank) p.rank = arg_float(import_attr("builtins", "round")(p.frag.attr("score"), 3), "rounded score");
  if (fields & kScore) p.score = arg_float(p.frag.attr("score"), "score");
  if (fields & kCuts) {
    py::object c = p.frag.attr("cut_ends");
    p.cut[0] = truth(c[py::int_(0)]);
    p.cut[1] = truth(c[py::int_(1)]);
  }
  if (fields & kBox) p.box = geom::bbox(p.pts);
}

std::vector<Piece> read_pieces(const py::list& frags, unsigned fields) {
  std::vector<Piece> pieces(frags.size());
  std::vector<py::object> ids;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    p.frag = frags[i];
    p.pts = to_line(p.frag.attr("points"));
    if (fields & kClass) ids.push_back(p.frag.attr("category_id"));
    read_piece_fields(p, fields);
  }
  if (fields & kClass) {
    std::vector<int> g = class_groups(ids);
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i].group = g[i];
  }
  return pieces;
}

ProbeCache::ProbeCache(std::vector<const Line*> lines, double tangent_len, double spacing)
    : lines_(std::move(lines)), entries_(2 * lines_.size()), tangent_len_(tangent_len), spacing_(spacing) {}

const Line& ProbeCache::line(size_t i, bool rev) {
  if (!rev) return *lines_[i];
  Entry& e = entry(i, true);
  if (!e.has_line) {
    e.rev_pts = reversed(*lines_[i]);
    e.has_line = true;
  }
  return e.rev_pts;
}

Nearest ProbeCache::nearest(size_t i, bool rev, Pt p) {
  double len = length(i, rev);
  if (probed_exactly(len, spacing_)) return nearest_on_segments(p, line(i, rev), len);
  Entry& e = entry(i, rev);
  if (!e.has_dense) {
    e.dense = geom::resample_dense(line(i, rev), kProbeSamples);
    e.has_dense = true;
  }
  return nearest_on_samples(p, e.dense.data(), kProbeSamples, len);
}

double ProbeCache::length(size_t i, bool rev) {
  Entry& e = entry(i, rev);
  if (!e.has_length) {
    e.length = geom::arc_length(line(i, rev));
    e.has_length = true;
  }
  return e.length;
}

Pt ProbeCache::end_direction(size_t i, bool rev) {
  Entry& e = entry(i, rev);
  if (!e.has_dir) {
    e.end_dir = travel_direction_at_end(line(i, rev), tangent_len_);
    e.has_dir = true;
  }
  return e.end_dir;
}

}  // namespace trazel::stitch
