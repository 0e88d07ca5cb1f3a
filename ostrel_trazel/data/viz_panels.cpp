// Contact sheets of thumbnails and side-by-side comparison panels.
#include <cmath>
#include <cstring>

#include "viz.h"

namespace trazel::viz {

namespace {

// a * b + c for sizes, refused when it leaves int64.
int64_t size_expr(int64_t a, int64_t b, int64_t c, const char* fn) {
  int64_t ab = 0, r = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_add_overflow(ab, c, &r))
    raise_value(std::string(fn) + ": the picture would be too large");
  return r;
}

std::string shape_of_array(const py::array& a) {
  return shape_str(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
}

// Copies an (h, w, 3) picture into `dst` (row stride `dst_w` pixels) at (y0, x0).
void paste(uint8_t* dst, int64_t dst_w, int64_t y0, int64_t x0, const uint8_t* src, int64_t h, int64_t w) {
  // Source rows must be packed, w * 3 bytes each, while the target offset is counted in pixels and
  // then multiplied by the 3 channels. Nothing is bounds-checked here, so the caller must
  // establish the fit first.
  for (int64_t r = 0; r < h; ++r) std::memcpy(dst + ((y0 + r) * dst_w + x0) * 3, src + r * w * 3, w * 3);
}

// Refuses a picture that is not (H, W, 3) or does not fit at (y0, x0), with
// the broadcast error NumPy gives for such a slice assignment.
void check_fits(const py::array& a, int64_t y0, int64_t x0, int64_t sheet_h, int64_t sheet_w) {
  const int64_t h = a.shape(0), w = a.shape(1);
  // The part of the picture that lies inside the sheet, at least 0; any difference from the full
  // size means that paste would write outside the sheet.
  const int64_t fit_h = std::max<int64_t>(0, std::min(h, sheet_h - y0));
  const int64_t fit_w = std::max<int64_t>(0, std::min(w, sheet_w - x0));
  if (a.ndim() != 3 || a.shape(2) != 3 || fit_h != h || fit_w != w)
    raise_value("could not broadcast input array from shape " + shape_of_array(a) + " into shape " +
                shape_str(std::vector<int64_t>{fit_h, fit_w, 3}));
}

}  // namespace

py::array contact_sheet(py::object images, py::object cols, py::object thumb, py::object pad,
                        py::object background) {
  int64_t ncols = arg_int(cols, "cols");
  const int64_t side = arg_int(thumb, "thumb"), gap = arg_int(pad, "pad"), fill = arg_int(background, "background");
  // The length fixes the sheet before any picture is read, so images needs a len() as well as
  // iteration.
  const Py_ssize_t n = PyObject_Length(images.ptr());
  if (n < 0) raise_pending();
  // A thumb of 0 must not get through, because scale_to_long_side takes 0 as no bound.
  if (side < 1) raise_value("contact_sheet: thumb must be >= 1, got " + std::to_string(side));
  if (gap < 0) raise_value("contact_sheet: pad must be >= 0, got " + std::to_string(gap));
  if (fill < 0 || fill > 255) raise_value("contact_sheet: background must be in 0..255, got " + std::to_string(fill));

  // Columns are held between 1 and the number of pictures, so the division below never sees 0 and
  // a short list leaves no empty columns. Without pictures there is one column and no row.
  ncols = std::max<int64_t>(1, std::min<int64_t>(ncols, std::max<int64_t>(1, n)));
  const int64_t nrows = n ? static_cast<int64_t>(std::ceil(static_cast<double>(n) / static_cast<double>(ncols))) : 0;
  // A cell is one thumbnail plus one gap, and the sheet adds a closing gap. Five pictures in 3
  // columns with thumb 100 and pad 10 give cells of 110, 2 rows and a sheet 230 high and 340 wide.
  const int64_t cell = size_expr(1, side, gap, "contact_sheet");
  const int64_t sheet_h = size_expr(nrows, cell, gap, "contact_sheet");
  const int64_t sheet_w = size_expr(ncols, cell, gap, "contact_sheet");
  py::array_t<uint8_t> sheet = filled_u8({sheet_h, sheet_w, 3}, static_cast<uint8_t>(fill));

  PyObject* it = PyObject_GetIter(images.ptr());
  if (!it) raise_pending();
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::int_ bound(side);
  int64_t k = 0;
  while (PyObject* next = PyIter_Next(iter.ptr())) {
    py::object picture = py::reinterpret_steal<py::object>(next);
    py::array a = ensure_rgb_u8(picture);
    a = py::reinterpret_borrow<py::array>(scale_to_long_side(a, bound)[0]);
    const int64_t h = a.shape(0), w = a.shape(1);
    const int64_t r = k / ncols, c = k % ncols;
    ++k;
    // Each thumbnail is centred in its square. In that sheet, picture 4 at 50 high and 100 wide
    // goes to row 1, column 1, with y0 = 10 + 110 + 25 = 145 and x0 = 120.
    const int64_t y0 = gap + r * cell + (side - h) / 2, x0 = gap + c * cell + (side - w) / 2;
    // This must precede paste. It also stops an iterator that yields more pictures than len()
    // promised, since a further row starts below the sheet.
    check_fits(a, y0, x0, sheet_h, sheet_w);
    const uint8_t* src = static_cast<const uint8_t*>(a.data());
    uint8_t* dst = sheet.mutable_data();
    // Both pointers are taken while the GIL is held; the block itself only copies bytes, and a and
    // sheet keep the memory alive meanwhile.
    nogil([&] { paste(dst, sheet_w, y0, x0, src, h, w); });
  }
  if (PyErr_Occurred()) raise_pending();
  return std::move(sheet);
}

py::array side_by_side(py::object left, py::object right, py::object header, py::object pad,
                       py::object header_h) {
  const std::string title = arg_str(header, "header");
  const int64_t gap = arg_int(pad, "pad"), strip_h = arg_int(header_h, "header_h");
  if (gap < 0) raise_value("side_by_side: pad must be >= 0, got " + std::to_string(gap));
  py::array l = ensure_rgb_u8(left), r = ensure_rgb_u8(right);
  if (l.ndim() < 1 || r.ndim() < 1 || l.ndim() < 2) raise_index("tuple index out of range");
  for (const py::array* a : {&l, &r})
    if (a->ndim() != 3 || a->shape(2) != 3)
      raise_value("side_by_side: pictures must be (H, W, 3) after conversion, got " + shape_of_array(l) + " and " +
                  shape_of_array(r));

  const int64_t hl = l.shape(0), wl = l.shape(1), hr = r.shape(0), wr = r.shape(1);
  const int64_t h = std::max(hl, hr);
  // Left width, gap and right width, each addition checked: 100, 8 and 120 give 228.
  const int64_t width = size_expr(1, wl, size_expr(1, gap, wr, "side_by_side"), "side_by_side");
  // A zero or negative header height means no strip, so the pictures start at row 0.
  const int64_t top = strip_h > 0 ? strip_h : 0;
  const int64_t total_h = size_expr(1, top, h, "side_by_side");
  py::array_t<uint8_t> out = filled_u8({total_h, width, 3}, 24);
  uint8_t* d = out.mutable_data();
  const uint8_t* ls = static_cast<const uint8_t*>(l.data());
  const uint8_t* rs = static_cast<const uint8_t*>(r.data());
  nogil([&] {
    paste(d, width, top, 0, ls, hl, wl);
    // The gutter runs down to the taller picture's end; below the shorter picture the fill value
    // 24 stays visible.
    for (int64_t y = top; y < total_h; ++y) std::memset(d + (y * width + wl) * 3, 240, gap * 3);
    paste(d, width, top, wl + gap, rs, hr, wr);
  });
  if (strip_h <= 0) return std::move(out);

  // The strip is a view of the top rows of out, not a copy, so text lands in the result and is
  // clipped before it reaches the pictures.
  cv::Mat strip = mat_over(out, "putText", "img", true).rowRange(0, clamp_int(strip_h));
  // Text sits at 65 percent of the strip's height: row 26 for a strip of 40.
  const int y = clamp_int(static_cast<int64_t>(0.65 * static_cast<double>(strip_h)));
  const cv::Scalar white(255, 255, 255), grey(180, 180, 180);
  nogil([&] {
    if (!title.empty()) draw_text(strip, title, {8, y}, white, 0.5);
    // Placed 40 pixels before the left picture's right edge, but not left of column 8, so a
    // picture 30 wide still gets its label inside the strip.
    draw_text(strip, "GT", {clamp_int(std::max<int64_t>(8, wl - 40)), y}, grey, 0.5);
    draw_text(strip, "PRED", {clamp_int(wl + gap + 8), y}, grey, 0.5);
  });
  return std::move(out);
}

}  // namespace trazel::viz
