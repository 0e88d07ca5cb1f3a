// Output decoding: model outputs to per-image, score-sorted detection
// records. The pieces are bound as module functions in postprocess.cpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "geometry.h"

namespace trazel {
namespace post {

namespace py = pybind11;

// Samples per line of the suppression's Chamfer distance.
constexpr int64_t kNmsSamples = 32;

// ------------------------------------------------------------ conversions

using F32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A tensor (through its detach, cpu, float and numpy methods) or anything
// NumPy converts, as a float32 host array.
py::object to_numpy(py::handle x);

// Numerically stable logistic function in float64: a new array.
py::array_t<double> sigmoid(py::handle x);
// The same of a float32 array, without the float64 copy of its input.
py::array_t<double> sigmoid_f32(const F32Array& x);

// --------------------------------------------------------- suppression

// One line prepared for repeated Chamfer comparisons: views of its dense
// samples, taken once (as points, and as separate x and y rows for the
// bounds), and their bounding box.
struct SampledLine {
  const geom::Pt* samples = nullptr;
  const double* xs = nullptr;
  const double* ys = nullptr;
  size_t count = 0;  // 0 for a line without vertices
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool boxed = false;  // every sample finite and moderate: the bounds apply
};

// Resamples p (count vertices) to n points into out (room for n points) and
// rows (room for 2 n values).
SampledLine sample_line(const geom::Pt* p, size_t count, int64_t n, geom::Pt* out, double* rows);

// Whether chamfer_samples(kept, cand) < thresh, the very value that
// geometry.chamfer_distance computes; pairs that are plainly apart or plainly
// duplicates are decided on bounds without computing it.
bool within_chamfer(const SampledLine& kept, const SampledLine& cand, double thresh);

// Where the bounds of within_chamfer may decide: coordinates of at most this
// magnitude, thresholds from kMinThresh up to kMaxCoord, and a relative
// margin kMargin between a bound and the threshold.
constexpr double kMaxCoord = 1e100;
constexpr double kMinThresh = 1e-100;
constexpr double kMargin = 1e-6;

// Greedy suppression over lines already in descending score: indices of the
// lines kept. Lines of different classes never suppress each other.
std::vector<size_t> suppress_lines(const std::vector<geom::Line>& lines, const std::vector<int64_t>& classes,
                                   double thresh);

// chamfer_nms for Python callers.
py::list chamfer_nms(py::object dets, py::object thresh, py::object n_samples);

// ------------------------------------------------------------- decoding

// Settings of one per-image decoding, converted on entry.
struct DecodeSettings {
  double score_thresh = 0.3;
  bool limited = false;  // a positive max_det was given
  int64_t max_det = 0;
  double nms_px = 20.0;
  bool straighten_2pt = true;
  bool all_pmax = false;
};

// max_det: None, or any number truncated to an integer.
void read_max_det(py::handle v, DecodeSettings& s);

// One image's probabilities (N, K) and vertex slots (N, P, 2), as contiguous
// buffers that outlive the call (float32 or float64 vertices).
struct ImageInputs {
  const double* prob = nullptr;
  int64_t n = 0, k = 0, p = 0;
  const float* pts32 = nullptr;
  const double* pts64 = nullptr;
};

// The per-image decoder behind _decode_image, after its argument checks.
py::list decode_image(const ImageInputs& im, py::handle table, py::handle frame_wh, py::handle affine,
                      const DecodeSettings& s);

// _decode_image for Python callers: converts and checks its ten arguments.
py::list decode_image_py(py::object prob, py::object points, py::object n_points_table, py::object frame_wh,
                         py::object affine, py::object score_thresh, py::object max_det,
                         py::object nms_chamfer_px, py::object straighten_2pt,
                         py::object resample_all_to_pmax);

// ---------------------------------------------------------- batch entries

py::list postprocess(py::object outputs, py::object labelspace, py::object frame_wh, py::object to_image_px,
                     py::object score_thresh, py::object max_det, py::object nms_chamfer_px,
                     py::object straighten_2pt, py::object resample_all_to_pmax);

py::object gt_from_meta(py::object meta);

py::tuple postprocess_batch(py::object outputs, py::object metas, py::object labelspace, py::object eval_cfg,
                            py::object resample_all_to_pmax);

}  // namespace post
}  // namespace trazel
