// Internal interface of the rastergrade module: drawing lines one pixel wide
// on 8-bit canvases, dilation, the per-bucket pixel counts, and the
// Python-facing functions that rastergrade.cpp binds.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "arrays.h"
#include "cverror.h"
#include "pyargs.h"
#include "pyclass.h"

namespace trazel::rastergrade {
namespace py = pybind11;

// Bucket id of the class-agnostic totals.
constexpr int kAll = 0;

// The module attributes bound at load that the methods call.
struct ModuleRefs {
  py::object cv2, as_pred, as_gt;
};
const ModuleRefs& refs();
void load_refs(py::module_& m);


// ------------------------------------------------------------- raster
// rastergrade_raster.cpp

// Canvas size of an image frame at a downsampling factor.
struct Frame {
  int w = 1, h = 1;
  int64_t ds = 1;
};
// size_wh must be a tuple; its first two members are read as integers.
Frame read_frame(py::handle size_wh, int64_t ds);
// max(1, int(downsample)).
int64_t effective_downsample(py::handle downsample);

// A line ready to draw: canvas vertices (a single vertex doubled) and the
// box of the pixels it can set, clipped to the canvas.
struct DrawLine {
  std::vector<cv::Point> pts;
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // empty when x1 < x0
};
// The line's values as (x, y) rows; nullopt for a line that is skipped (no
// vertex, or a value that is not finite).
std::optional<DrawLine> read_draw_line(py::handle line, const Frame& f);
void draw(cv::Mat& canvas, const DrawLine& line);

// An 8-bit 0/1 canvas for the frame, as a new NumPy array.
py::array_t<uint8_t> new_mask(const Frame& f);
cv::Mat mat_of(py::array_t<uint8_t>& mask);

// The elliptical structuring element of radius r.
cv::Mat ellipse_kernel(int r);

void def_raster(py::module_& m);

// ------------------------------------------------------------ buckets
// rastergrade_counts.cpp

// pred_hit, pred_total, gt_hit, gt_total of one bucket of one image.
using Counts = std::array<int64_t, 4>;

struct BucketLines {
  std::vector<const DrawLine*> pred, gt, crowd;
};

// Canvases of one image, reused bucket after bucket (each left zero).
class BucketScorer {
 public:
  explicit BucketScorer(const Frame& f);
  Counts score(const BucketLines& lines, int64_t radius);

 private:
  const cv::Mat& kernel(int r);
  Frame f_;
  cv::Mat pred_, gt_, tol_, dil_;
  int kernel_r_ = -1;
  cv::Mat kernel_;
};

// ---------------------------------------------------------- accumulator
// rastergrade_accumulator.cpp, rastergrade_summary.cpp

void def_pixel_prf(py::module_& m);
void add_summary_methods(ClassBuilder& ns);
void def_ratio_f1(py::module_& m);
void def_pixel_prf_function(py::module_& m);

}  // namespace trazel::rastergrade
