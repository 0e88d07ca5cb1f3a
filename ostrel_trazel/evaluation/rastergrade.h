// Internal interface of the rastergrade module: drawing lines one pixel wide
// on 8-bit canvases, dilation, the per-bucket pixel counts, and the
// Python-facing functions that rastergrade.cpp binds.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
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

// ------------------------------------------------------------- pixels
// rastergrade_pixels.cpp

// A box of canvas pixels, both ends included.
struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  bool empty() const { return x1 < x0 || y1 < y0; }
  void add(const Box& b);
  void add(const DrawLine& l) { add(Box{l.x0, l.y0, l.x1, l.y1}); }
  int64_t span() const { return empty() ? 0 : int64_t(x1) - x0 + 1 + int64_t(y1) - y0 + 1; }
};

// The set pixels of a 0/1 canvas, row by row, columns ascending.
class PixelRows {
 public:
  // Collects the pixels set inside box and zeroes them; a canvas whose set
  // pixels all lie in box is all zero afterwards.
  void take(cv::Mat& canvas, const Box& box);
  int64_t size() const { return static_cast<int64_t>(cols_.size()); }
  int first_row() const { return y0_; }
  int end_row() const { return y0_ + static_cast<int>(start_.size()) - 1; }
  // Columns of row y, [first, last); none outside the rows taken.
  std::pair<const int*, const int*> row(int64_t y) const {
    if (y < y0_ || y >= end_row()) return {nullptr, nullptr};
    const size_t i = static_cast<size_t>(y - y0_);
    return {cols_.data() + start_[i], cols_.data() + start_[i + 1]};
  }

 private:
  void take_word(uint8_t* p, int x);
  int y0_ = 0;
  std::vector<size_t> start_{0};
  std::vector<int> cols_;
};

// A run of set cells of one row of a structuring element, as offsets from
// the element's centre (OpenCV's default anchor): row dy, columns lo..hi.
struct ElementRun {
  int64_t dy, lo, hi;
};
std::vector<ElementRun> element_runs(const cv::Mat& element);

// How many pixels of `at` OpenCV's dilation of `src` by the element sets
// (pixels outside the canvas count as unset): the dilation evaluated only
// where it is read.
int64_t count_dilated_at(const PixelRows& at, const PixelRows& src, const std::vector<ElementRun>& element);

// ------------------------------------------------------------ buckets
// rastergrade_counts.cpp

// pred_hit, pred_total, gt_hit, gt_total of one bucket of one image.
using Counts = std::array<int64_t, 4>;

struct BucketLines {
  std::vector<const DrawLine*> pred, gt, crowd;
};

// The canvas of one image, reused mask after mask (each time left zero).
class BucketScorer {
 public:
  explicit BucketScorer(const Frame& f);
  Counts score(const BucketLines& lines, int64_t radius);

 private:
  // Draws the lines and reads them back into out, leaving the canvas zero.
  void take(const std::vector<const DrawLine*>& lines, const Box& box, PixelRows& out);
  int64_t hits(const PixelRows& at, const PixelRows& src, const Box& within, int64_t radius);
  const std::vector<ElementRun>& element(int64_t r);
  cv::Mat canvas_;
  PixelRows pred_px_, gt_px_, tol_px_;
  int64_t element_r_ = -1;
  std::vector<ElementRun> element_;
};

// ---------------------------------------------------------- accumulator
// rastergrade_accumulator.cpp, rastergrade_summary.cpp

void def_pixel_prf(py::module_& m);
void add_summary_methods(ClassBuilder& ns);
void def_ratio_f1(py::module_& m);
void def_pixel_prf_function(py::module_& m);

}  // namespace trazel::rastergrade
