// Internal interface of the linescore module: the C++ core of the records,
// metric arithmetic, distance matrices, curves and the evaluator, and the
// Python-facing functions that linescore.cpp binds.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "arrays.h"
#include "geometry.h"
#include "pyargs.h"
#include "pyclass.h"

namespace trazel::linescore {
namespace py = pybind11;
using geom::Line;
using geom::Pt;

// Recall levels of the 101-point interpolation: k * 0.01 for k < 100, then 1.0.
constexpr int kRecallLevels = 101;
const std::array<double, kRecallLevels>& recall_grid();

// The functions imported from ostrel_trazel.geometry at load, kept for the
// paths that must reproduce their own errors.
struct GeometryFns {
  py::object as_points, endpoint_error, frechet_dir_invariant, resample_dense;
};
const GeometryFns& geometry_fns();
void load_geometry_fns(py::module_& m);

// ------------------------------------------------------------ records
// linescore_records.cpp

void def_records(py::module_& m);
py::object as_pred(py::handle x);
py::object as_gt(py::handle x);

// ------------------------------------------------------------ metrics
// linescore_metrics.cpp

// NumPy's sum of a contiguous float64 run (pairwise blocks of eight), so that
// means agree bit for bit with the array library's.
double numpy_sum(const double* v, size_t n);
double mean_or_nan(const std::vector<double>& v);
double median_or_nan(std::vector<double> v);
std::string format_threshold_text(double t);
struct PRF {
  double precision, recall, f1;
};
PRF prf_counts(int64_t tp, int64_t fp, int64_t n_gt);

void def_metrics(py::module_& m);          // format_threshold
void def_private_metrics(py::module_& m);  // _nanmean, _nanmedian, _prf

// ------------------------------------------------------------- curves
// linescore_curves.cpp

// Positions in descending score, NaN scores last, ties in input order.
std::vector<size_t> score_order(const std::vector<double>& scores);

struct Curve {
  std::vector<double> precision, recall;
};
// Scores and flags in recording order; n_gt <= 0 gives an all-zero recall.
Curve pr_curve_core(const std::vector<double>& scores, const std::vector<char>& tps, int64_t n_gt);
double interpolated_ap_core(const double* precision, size_t np_, const double* recall, size_t nr);

void def_curves(py::module_& m);

// ------------------------------------------------------------ chamfer
// linescore_chamfer.cpp

// L lines resampled to n points each, line after line.
struct SampleStack {
  int64_t n = 0;
  std::vector<Pt> pts;
  std::vector<std::array<double, 4>> box;  // x0, y0, x1, y1 of each line's samples
  std::vector<char> finite;                // every sample of the line is finite
  size_t size() const { return box.size(); }
  const Pt* line(size_t i) const { return pts.data() + i * static_cast<size_t>(n); }
};
// Resamples the lines (each with at least one vertex) to n >= 1 points.
SampleStack stack_lines(const std::vector<const Line*>& lines, int64_t n);
// Scratch buffers of the pair kernel.
struct ChamferScratch {
  std::vector<double> row, col, bx, by;
};
// Symmetric mean Chamfer distance of two sample runs (NaN propagates as in
// NumPy's minimum); `finite` selects the fast path for finite samples.
double chamfer_pair(const Pt* a, size_t na, const Pt* b, size_t nb, bool finite, ChamferScratch& scratch);
// out[i * G + g] = distance of line i of a to line g of b.
void chamfer_rows(const SampleStack& a, const SampleStack& b, std::vector<double>& out);
// The same scaled by px, where pairs whose sample boxes lie too far apart
// for any distance at most `limit` (in scaled units) are left at +inf.
void scaled_chamfer_rows(const SampleStack& a, const SampleStack& b, double px, double limit,
                         std::vector<double>& out);

// ---------------------------------------------------------- evaluator
// linescore_evaluator.cpp, linescore_matching.cpp, linescore_summary.cpp

void def_evaluator(py::module_& m);
// add_image, _match_class, _record_tp_quality and stats.
void add_matching_methods(ClassBuilder& ns);
void add_summary_method(ClassBuilder& ns);

}  // namespace trazel::linescore
