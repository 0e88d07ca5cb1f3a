// Internal interface of the drawing module: colours, canvases, the drawing
// primitives on cv::Mat, and the Python-facing functions that viz.cpp binds.
//
// The drawing core works on plain C++ values and may run without the GIL.
// It reports failures as C++ exceptions only: DrawError for the host's
// rounding errors and cv::Exception for OpenCV's; the module's exception
// translator raises them as ValueError / OverflowError and cv2.error.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "geometry.h"
#include "pyargs.h"

namespace trazel::viz {
namespace py = pybind11;
using geom::Line;
using geom::Pt;

constexpr int kShift = 4;          // fractional bits of fixed-point coordinates
constexpr double kFP = 16.0;       // 1 << kShift
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// ------------------------------------------------------------- errors
// viz_errors.cpp

// A host error raised from code that may hold no GIL.
struct DrawError : std::exception {
  PyObject* type;  // a built-in exception class (static, needs no reference)
  std::string msg;
  DrawError(PyObject* t, std::string m) : type(t), msg(std::move(m)) {}
  const char* what() const noexcept override { return msg.c_str(); }
};

// OpenCV's own argument error, as cv2 reports a value it cannot parse.
[[noreturn]] void throw_cv_arg(const char* func, const std::string& what);

// Registers the translation of DrawError and cv::Exception for this module.
void register_translators();

// Runs f with the GIL released.
template <class F>
void nogil(F&& f) {
  py::gil_scoped_release release;
  f();
}

// ------------------------------------------------------------ numbers

// c[i] with the host's indexing errors.
inline py::object item_at(py::handle c, long i) {
  py::object key = py::reinterpret_steal<py::object>(PyLong_FromLong(i));
  PyObject* r = PyObject_GetItem(c.ptr(), key.ptr());
  if (!r) raise_pending();
  return py::reinterpret_steal<py::object>(r);
}

// The nearest integer, ties to even, with the host's errors for NaN and
// infinity (ValueError, OverflowError).
double round_even(double v);
// A host value as an int for OpenCV (sizes, thicknesses): clamped into int's range.
int clamp_int(int64_t v);
// A rounded coordinate as an OpenCV int, or cv2's error naming the argument.
int cv_coord(double v, const char* func, const char* arg, int index);

// ------------------------------------------------------------- colours
// viz_palette.cpp

// A colour as the drawing calls receive it: channels as doubles, unclipped.
using Rgb = std::array<double, 3>;

extern const int kFallbackColors[10][3];

py::tuple rgb(py::handle c);                        // _rgb
py::tuple scale_color(py::handle c, py::handle f);  // _scale_color
py::tuple class_color(py::handle labelspace, py::handle category_id);
py::object class_name(py::handle labelspace, py::handle category_id);

// A colour tuple of host ints as doubles (OverflowError past the double range).
Rgb rgb_values(py::handle color);
// _scale_color on doubles: channels times f, clipped to 0..255, truncated.
Rgb scaled(const Rgb& c, double f);
inline cv::Scalar scalar(const Rgb& c) { return cv::Scalar(c[0], c[1], c[2]); }
// A colour argument as cv2 reads one: a number, None, or up to four numbers.
cv::Scalar scalar_arg(py::handle color, const char* func);

// ------------------------------------------------------------ canvases
// viz_canvas.cpp

// np.asarray(x).
py::array asarray(py::handle x);
// _ensure_rgb_u8: a new 8-bit copy, (H, W, 3) for grey, one-, three- and
// four-channel inputs; other shapes keep their shape.
py::array ensure_rgb_u8(py::handle img);
// A NumPy array as a cv::Mat over its buffer, for drawing (`writeable`) or
// reading; refused with cv2's errors where cv2 refuses it. A non-contiguous
// array to read is copied into `keep`, which must outlive the Mat (needed
// only when reading).
cv::Mat mat_over(py::handle a, const char* func, const char* arg, bool writeable, py::object* keep = nullptr);
// A new C-contiguous uint8 array of the given shape filled with one value.
py::array_t<uint8_t> filled_u8(const std::vector<py::ssize_t>& shape, uint8_t value);

py::array to_bgr(py::handle img);

// ----------------------------------------------------------- primitives
// viz_primitives.cpp; points are corner-origin pixel coordinates.

// (x - 0.5, y - 0.5) in 1/16 pixels, rounded half to even; cv2's error
// naming `arg` of `func` when a value does not fit an int.
cv::Point fixed_point(Pt p, const char* func, const char* arg);
void draw_line(cv::Mat& img, Pt p, Pt q, const cv::Scalar& color, int thickness);
// Needs gap >= 0 and dash + gap > 0 (else the walk would not end).
void draw_dashed_line(cv::Mat& img, Pt p, Pt q, const cv::Scalar& color, int thickness, double dash, double gap);
// An arrow along before -> tip ending at tip.
void draw_arrow_head(cv::Mat& img, Pt before, Pt tip, const cv::Scalar& color, int thickness);
// Text with a black halo; org is OpenCV's text origin in whole pixels.
void draw_text(cv::Mat& img, const std::string& text, cv::Point org, const cv::Scalar& color, double scale);
// Where a label of p goes: 4 pixels right of and above p, kept inside the image.
std::pair<int64_t, int64_t> text_origin(Pt p, int64_t img_w, int64_t img_h, const std::string& text, double scale);

py::tuple py_fp(py::handle p);
void py_line(py::handle img, py::handle p, py::handle q, py::handle color, py::handle thickness);
void py_dashed_line(py::handle img, py::handle p, py::handle q, py::handle color, py::handle thickness,
                    py::handle dash, py::handle gap);
void py_arrow_head(py::handle img, py::handle pts, py::handle color, py::handle thickness);
void py_text(py::handle img, py::handle text, py::handle org, py::handle color, py::handle scale);
py::tuple py_text_origin(py::handle p, py::handle img_w, py::handle img_h, py::handle text, py::handle scale);

// -------------------------------------------------------------- overlays
// viz_overlay.cpp, viz_grid.cpp, viz_panels.cpp, viz_io.cpp

py::array draw_polylines(py::object img, py::object lines, py::object labelspace, py::object thickness,
                         py::object show_order, py::object show_index, py::object show_score, py::object dashed,
                         py::object color, py::object show_label);
py::object render_sample(py::module_ m, py::object image, py::object target, py::object labelspace,
                         py::object frame_wh, py::kwargs kw);

py::array draw_grid(py::object img, py::object origins, py::object chip, py::object color, py::object thickness,
                    py::object show_index);
py::tuple scale_to_long_side(py::object img, py::object long_side);
py::array_t<double> scale_points(py::object points, py::object scale);

py::array contact_sheet(py::object images, py::object cols, py::object thumb, py::object pad,
                        py::object background);
py::array side_by_side(py::object left, py::object right, py::object header, py::object pad,
                       py::object header_h);

py::object save_rgb(py::object path, py::object img);
py::array load_rgb(py::object path);

}  // namespace trazel::viz
