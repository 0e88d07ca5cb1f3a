// The per-image decoder: best class and score per query, threshold, stable
// order, max_det cut, denormalisation, the class's vertex count, the optional
// affine, Chamfer suppression, two-point straightening and canonical order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "arrays.h"
#include "postprocess.h"
#include "pyargs.h"

namespace trazel {
namespace post {

namespace {

using geom::Line;
using geom::Pt;

// A query that passed the threshold.
struct Candidate {
  int64_t query;
  int64_t cls;  // class index; the category id is cls + 1
  double score;
};

// Best class (first maximum) and score of every query; those scoring at
// least the threshold, by descending score, ties in query order, cut to
// max_det. A NaN probability makes the score NaN, which never passes.
std::vector<Candidate> rank_queries(const ImageInputs& im, const DecodeSettings& s) {
  std::vector<Candidate> out;
  for (int64_t q = 0; q < im.n; ++q) {
    const double* row = im.prob + q * im.k;
    double best = row[0];
    int64_t arg = 0;
    bool nan = std::isnan(best);
    for (int64_t c = 1; c < im.k && !nan; ++c) {
      if (std::isnan(row[c])) nan = true;
      else if (row[c] > best) best = row[c], arg = c;
    }
    if (!nan && best >= s.score_thresh) out.push_back({q, arg, best});
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (s.limited && out.size() > static_cast<size_t>(s.max_det)) out.resize(static_cast<size_t>(s.max_det));
  return out;
}

// A frame entry truncated to an integer (the errors of int()), then a float.
double frame_entry(py::handle frame_wh, Py_ssize_t i, const char* name) {
  if (PyTuple_GET_SIZE(frame_wh.ptr()) <= i) raise_index("tuple index out of range");
  py::int_ v = arg_pyint(PyTuple_GET_ITEM(frame_wh.ptr(), i), name);
  const double x = PyLong_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) raise_pending();
  return x;
}

// The affine as float64, converted once per image; its shape is checked with
// the first line it maps, as transform_points checks it.
struct Affine {
  std::optional<F64Array> m;
  void check() const {
    const F64Array& a = *m;
    if (a.ndim() != 2 || (a.shape(0) != 2 && a.shape(0) != 3) || a.shape(1) != 3)
      raise_value("transform_points: M must be 2x3 or 3x3, got " + shape_str(shape_of(a)));
  }
  int rows() const { return static_cast<int>(m->shape(0)); }
};

// Vertex counts per category id, each entry of the table read (int()) once.
class VertexCounts {
 public:
  explicit VertexCounts(py::handle table) : table_(table) {}
  int64_t at(int64_t id) {
    auto it = cache_.find(id);
    if (it != cache_.end()) return it->second;
    py::object entry = py::reinterpret_borrow<py::object>(table_)[py::int_(id)];
    const int64_t n = cfg_int(entry);
    cache_.emplace(id, n);
    return n;
  }

 private:
  py::handle table_;
  std::unordered_map<int64_t, int64_t> cache_;
};

// How many of P slots line[:n] keeps.
size_t kept_slots(int64_t n, int64_t p) {
  if (n >= p) return static_cast<size_t>(p);
  if (n >= 0) return static_cast<size_t>(n);
  return static_cast<size_t>(std::max<int64_t>(p + n, 0));
}

// The query's vertex slots in output pixels (scaled, cut, mapped) into out;
// scratch holds the scaled slots before the affine.
void build_line(const ImageInputs& im, int64_t query, size_t keep, double W, double H, const Affine& aff,
                Line& scratch, Line& out) {
  Line& scaled = aff.m ? scratch : out;
  scaled.resize(keep);
  const int64_t base = query * im.p * 2;
  for (size_t j = 0; j < keep; ++j) {
    const double x = im.pts32 ? double(im.pts32[base + 2 * j]) : im.pts64[base + 2 * j];
    const double y = im.pts32 ? double(im.pts32[base + 2 * j + 1]) : im.pts64[base + 2 * j + 1];
    scaled[j] = {x * W, y * H};
  }
  if (aff.m) out = geom::transform_points(scaled, aff.m->data(), aff.rows());
}

// A new (n, 2) float64 array holding the line, made straight through NumPy's
// C API: the records' arrays are most of the decoder's allocations.
py::object line_array(const Line& p) {
  auto& api = py::detail::npy_api::get();
  Py_intptr_t dims[2] = {static_cast<Py_intptr_t>(p.size()), 2};
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
  if (!descr) raise_pending();
  PyObject* arr = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 2, dims, nullptr, nullptr, 0, nullptr);
  if (!arr) raise_pending();
  if (!p.empty()) std::memcpy(py::detail::array_proxy(arr)->data, p.data(), p.size() * sizeof(Pt));
  return py::reinterpret_steal<py::object>(arr);
}

// Builds the records; the keys are made once per image.
class RecordMaker {
 public:
  RecordMaker() : cid_("category_id"), score_("score"), points_("points") {}
  py::dict operator()(int64_t id, double score, const Line& line) const {
    py::dict d;
    set(d, cid_, py::int_(id));
    set(d, score_, py::float_(score));
    set(d, points_, line_array(line));
    return d;
  }

 private:
  static void set(py::dict& d, const py::str& key, py::object value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) raise_pending();
  }
  py::str cid_, score_, points_;
};

}  // namespace

void read_max_det(py::handle v, DecodeSettings& s) {
  s.limited = false;
  if (v.is_none()) return;
  if (!is_number(v)) raise_kind("max_det", "an integer or None", v);
  const int64_t n = arg_int(v, "max_det");
  s.limited = n > 0;
  s.max_det = n;
}

py::list decode_image(const ImageInputs& im, py::handle table, py::handle frame_wh, py::handle affine,
                      const DecodeSettings& s) {
  py::list out;
  if (im.n == 0 || im.k == 0) return out;
  const int64_t classes = static_cast<int64_t>(py::len(table)) - 1;
  if (classes != im.k)
    raise_value("pred_logits has " + std::to_string(im.k) + " classes but the labelspace has " +
                std::to_string(classes));

  std::vector<Candidate> order;
  {
    py::gil_scoped_release nogil;
    order = rank_queries(im, s);
  }
  if (order.empty()) return out;

  const double W = frame_entry(frame_wh, 0, "frame_wh[0]");
  const double H = frame_entry(frame_wh, 1, "frame_wh[1]");
  Affine aff;
  if (!affine.is_none()) aff.m = as_f64(affine);

  VertexCounts counts(table);
  std::vector<size_t> keep(order.size());
  std::vector<int64_t> npts(order.size()), classes_of(order.size());
  for (size_t r = 0; r < order.size(); ++r) {
    npts[r] = counts.at(order[r].cls + 1);
    if (r == 0 && aff.m) aff.check();
    keep[r] = s.all_pmax ? static_cast<size_t>(im.p) : kept_slots(npts[r], im.p);
    classes_of[r] = order[r].cls;
  }

  std::vector<Line> lines(order.size());
  std::vector<size_t> survivors;
  {
    py::gil_scoped_release nogil;
    Line scratch;
    for (size_t r = 0; r < order.size(); ++r) build_line(im, order[r].query, keep[r], W, H, aff, scratch, lines[r]);
    survivors = suppress_lines(lines, classes_of, s.nms_px);
    for (size_t r : survivors) {
      if (s.straighten_2pt && npts[r] == 2 && lines[r].size() >= 2) lines[r] = geom::straighten(lines[r]);
      if (geom::canonical_reversed(lines[r])) std::reverse(lines[r].begin(), lines[r].end());
    }
  }
  RecordMaker record;
  for (size_t r : survivors) out.append(record(order[r].cls + 1, order[r].score, lines[r]));
  return out;
}

// ---------------------------------------------------------- _decode_image

namespace {

std::string shape_of_obj(const py::array& a) { return shape_str(shape_of(a)); }

}  // namespace

py::list decode_image_py(py::object prob, py::object points, py::object n_points_table, py::object frame_wh,
                         py::object affine, py::object score_thresh, py::object max_det,
                         py::object nms_chamfer_px, py::object straighten_2pt,
                         py::object resample_all_to_pmax) {
  DecodeSettings s;
  s.score_thresh = arg_float(score_thresh, "score_thresh");
  read_max_det(max_det, s);
  s.nms_px = arg_float(nms_chamfer_px, "nms_chamfer_px");
  s.straighten_2pt = truth(straighten_2pt);
  s.all_pmax = truth(resample_all_to_pmax);
  arg_tuple(frame_wh, "frame_wh");

  F64Array p = as_f64(prob);
  py::module_ np = py::module_::import("numpy");
  py::array pts_any = np.attr("asarray")(points);
  std::optional<py::array_t<float, py::array::c_style>> pts32;
  std::optional<F64Array> pts64;
  if (pts_any.dtype().is(py::dtype::of<float>()))
    pts32.emplace(py::array_t<float, py::array::c_style | py::array::forcecast>(pts_any));
  else
    pts64.emplace(as_f64(pts_any));
  const py::array& pts = pts32 ? static_cast<const py::array&>(*pts32) : static_cast<const py::array&>(*pts64);
  if (p.ndim() != 2 || pts.ndim() != 3 || pts.shape(0) != p.shape(0) || pts.shape(2) != 2)
    raise_value("bad per-image shapes prob " + shape_of_obj(p) + ", points " + shape_of_obj(pts));

  ImageInputs im;
  im.prob = p.data();
  im.n = p.shape(0);
  im.k = p.shape(1);
  im.p = pts.shape(1);
  if (pts32) im.pts32 = pts32->data();
  else im.pts64 = pts64->data();
  return decode_image(im, n_points_table, frame_wh, affine, s);
}

}  // namespace post
}  // namespace trazel
