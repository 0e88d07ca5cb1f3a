// ostrel_trazel.data.viz: quality-assurance drawings on RGB canvases.
//
// Polylines with their vertex order, cut ends, labels and scores; chip-grid
// outlines; contact sheets and side-by-side panels; pictures to and from
// files. Every drawing function works on a fresh 8-bit RGB copy of its
// picture. Drawing runs on OpenCV's C++ API (the library under cv2) with
// fixed-point coordinates of SHIFT fractional bits; OpenCV's errors reach the
// caller as cv2.error.
//
// Files: palette and class names (viz_palette), canvases and channel order
// (viz_canvas), primitives (viz_primitives), overlays (viz_overlay), grids
// and scaling (viz_grid), panels (viz_panels), file input and output
// (viz_io), error translation (viz_errors).
#include "pyclass.h"
#include "pymodule.h"
#include "viz.h"

namespace py = pybind11;
using namespace trazel;
using namespace trazel::viz;

namespace {

// Loading fails, with the import's own error, when a dependency or a name is missing.
void import_dependencies(py::module_& m) {
  // Each import becomes a module attribute, so Python code can reach it as, for example, viz.np.
  m.attr("math") = py::module_::import("math");
  m.attr("Sequence") = from_import("collections.abc", "Sequence");
  m.attr("Path") = from_import("pathlib", "Path");
  m.attr("cv2") = py::module_::import("cv2");
  m.attr("np") = py::module_::import("numpy");
  // The package's own modules are imported while viz has no functions bound yet, so none of them
  // may need a viz function at its own import.
  m.attr("target_to_lines") = from_import("ostrel_trazel.data.targets", "target_to_lines");
  m.attr("LineInst") = from_import("ostrel_trazel.data.transforms", "LineInst");
  m.attr("as_points") = from_import("ostrel_trazel.geometry", "as_points");
  m.attr("dedupe") = from_import("ostrel_trazel.geometry", "dedupe");
  m.attr("LabelSpace") = from_import("ostrel_trazel.labelspace", "LabelSpace");
}

void set_constants(py::module_& m) {
  // Both values come from the constants the drawing core uses, and kFP must stay 1 << kShift. With
  // 4 and 16.0, a coordinate of 10.5 becomes (10.5 - 0.5) * 16 = 160, which OpenCV reads as 160 /
  // 16 = pixel 10.
  m.attr("SHIFT") = py::int_(kShift);
  m.attr("_FP") = py::float_(kFP);
  m.attr("_FONT") = py::int_(kFont);
  py::list palette;
  for (const auto& c : kFallbackColors) palette.append(py::make_tuple(c[0], c[1], c[2]));
  // Frozen into a tuple, so Python code cannot change its entries in place.
  m.attr("_FALLBACK_COLORS") = py::tuple(palette);
  py::object tuple_type = py::module_::import("typing").attr("Tuple");
  py::object int_type = py::module_::import("builtins").attr("int");
  // Subscripting with a 3-tuple yields the alias typing.Tuple[int, int, int]; it serves
  // annotations and checks nothing at run time.
  m.attr("Color") = tuple_type[py::make_tuple(int_type, int_type, int_type)];
}

void def_colours_and_primitives(py::module_& m) {
  // Ties go to the even integer: 0.53125 gives 0.03125 * 16 = 0.5 and so 0, while 0.59375 gives
  // 1.5 and so 2.
  m.def("_fp", &py_fp, py::arg("p"),
        "A corner-origin point as OpenCV fixed-point integers: (v - 0.5) * 16, rounded half to even.");
  m.def("_rgb", &rgb, py::arg("c"), "The first three items of c as a colour of host ints (no clipping).");
  // For example (200, 100, 50) times 1.5 is (300, 150, 75), clipped to (255, 150, 75).
  m.def("_scale_color", &scale_color, py::arg("c"), py::arg("f"),
        "The channels of c times f, clipped into 0..255 and truncated.");
  // The float rule looks at the whole picture: a sample of 0.5 becomes 127 when the maximum is
  // 1.0, but 0 when the maximum is 1.5, since nothing is scaled then. Integers are just clipped
  // (300 gives 255), a boolean true becomes 1, and a fourth channel is dropped.
  m.def("_ensure_rgb_u8", &ensure_rgb_u8, py::arg("img"),
        "A new 8-bit canvas of any picture: (H, W, 3) for grey, one-, three- and four-channel inputs; "
        "floats with a maximum of at most 1 are scaled by 255.");
  m.def("class_color", &class_color, py::arg("labelspace"), py::arg("category_id"),
        "The label space's colour of a class, else an entry of the fallback palette.");
  m.def("class_name", &class_name, py::arg("labelspace"), py::arg("category_id"),
        "The label space's name of a class, else the id in decimal.");
  m.def("_line", &py_line, py::arg("img"), py::arg("p"), py::arg("q"), py::arg("color"), py::arg("thickness"),
        "An anti-aliased sub-pixel segment from p to q, drawn in place.");
  m.def("_dashed_line", &py_dashed_line, py::arg("img"), py::arg("p"), py::arg("q"), py::arg("color"),
        py::arg("thickness"), py::arg("dash"), py::arg("gap"),
        "Dashes of length dash separated by gap from p towards q, drawn in place.");
  m.def("_arrow_head", &py_arrow_head, py::arg("img"), py::arg("pts"), py::arg("color"), py::arg("thickness"),
        "An arrow along the last segment of pts, pointing at its last vertex, drawn in place.");
  m.def("_text", &py_text, py::arg("img"), py::arg("text"), py::arg("org"), py::arg("color"),
        py::arg("scale") = 0.45, "Text with a dark halo at the text origin org, drawn in place.");
  // Unlike _text, this has no default scale. A caller placing a label must give both calls the
  // same scale, or the origin is fitted to text of another size.
  m.def("_text_origin", &py_text_origin, py::arg("p"), py::arg("img_w"), py::arg("img_h"), py::arg("text"),
        py::arg("scale"), "The text origin of a label of point p, kept inside the image.");
}

void def_drawings(py::module_& m) {
  // pybind11 pairs the py::arg names with the C++ parameters by position. As these are all
  // py::object, two swapped names would still compile and silently exchange the keywords' meaning.
  m.def("draw_polylines", &draw_polylines, py::arg("img"), py::arg("lines"), py::arg("labelspace"),
        py::arg("thickness") = 2, py::arg("show_order") = true, py::arg("show_index") = false,
        py::arg("show_score") = false, py::arg("dashed") = false, py::arg("color") = py::none(),
        py::arg("show_label") = true,
        "Line records drawn on a copy of img: class colours brightening along the vertex order, a disc at "
        "the first vertex, an arrow at the last, squares on cut ends, vertex numbers and labels.");
  // The default colour is one tuple made at binding time and shared by later calls, which is
  // harmless because a tuple is immutable.
  m.def("draw_grid", &draw_grid, py::arg("img"), py::arg("origins"), py::arg("chip"),
        py::arg("color") = py::make_tuple(255, 255, 0), py::arg("thickness") = 1, py::arg("show_index") = true,
        "The outlines of chip x chip windows at the given top-left pixels on a copy of img, numbered.");
  // render_sample needs the module itself, which Python callers do not pass, so the lambda
  // supplies it. It captures m by value to hold its own reference; capturing by reference would
  // dangle once the module's initialisation has returned. Keywords other than the four named ones
  // are collected in kw, so this binding does not refuse an unknown one.
  m.def(
      "render_sample",
      [m](py::object image, py::object target, py::object labelspace, py::object frame_wh, py::kwargs kw) {
        return render_sample(m, image, target, labelspace, frame_wh, kw);
      },
      py::arg("image_uint8_hwc"), py::arg("target"), py::arg("labelspace"), py::arg("frame_wh"),
      "One training sample's target drawn on its model-frame picture; keywords go to draw_polylines.");
  // A 2000 x 1000 picture with long_side 500 gives 500 x 250 and 0.25. When nothing is shrunk the
  // result is the caller's own object, so drawing in place on it changes the caller's picture.
  m.def("scale_to_long_side", &scale_to_long_side, py::arg("img"), py::arg("long_side"),
        "(picture, factor): img shrunk with area interpolation so its longer side is long_side; "
        "img itself and 1.0 when it is not longer.");
  m.def("contact_sheet", &contact_sheet, py::arg("images"), py::arg("cols") = 4, py::arg("thumb") = 512,
        py::arg("pad") = 4, py::arg("background") = 32,
        "Thumbnails of the pictures centred in thumb x thumb cells, cols per row, on a grey sheet.");
  m.def("side_by_side", &side_by_side, py::arg("left"), py::arg("right"), py::arg("header") = "",
        py::arg("pad") = 8, py::arg("header_h") = 36,
        "Ground truth (left) and prediction (right) joined by a divider under a header strip.");
  // The whole channel axis is reversed, not just the colours: four channels (R, G, B, A) come out
  // as (A, B, G, R).
  m.def("to_bgr", &to_bgr, py::arg("img"),
        "A contiguous copy with the last axis reversed for (H, W, C >= 3) arrays; else img as a contiguous array.");
  // Reversing twice restores the order. Arrays with fewer than three channels are not reversed in
  // either direction, so the pair still agrees for them.
  m.def("from_bgr", [](py::object img) { return to_bgr(img); }, py::arg("img"),
        "The inverse of to_bgr, which is the same reversal.");
  m.def("save_rgb", &save_rgb, py::arg("path"), py::arg("img"),
        "Writes an RGB picture with the codec of the path's suffix (PNG without one); returns the path.");
  m.def("load_rgb", &load_rgb, py::arg("path"), "Any picture the codec decodes, as a new (H, W, 3) uint8 RGB array.");
  // Takes the factor from scale_to_long_side to keep lines on a shrunk picture: (100, 40) times
  // 0.25 is (25, 10). Corner-origin coordinates need no half-pixel shift when scaled.
  m.def("scale_points", &scale_points, py::arg("points"), py::arg("scale"),
        "The vertices as a new (N, 2) float64 array times scale.");
}

}  // namespace

TRAZEL_MODULE(viz, m) {
  m.doc() = "Quality-assurance drawings: polylines, chip grids, contact sheets, panels, picture files.";
  // Without these translators pybind11 would turn a DrawError or cv::Exception into a plain
  // RuntimeError, and callers catching ValueError or cv2.error would miss it.
  register_translators();
  import_dependencies(m);
  set_constants(m);
  def_colours_and_primitives(m);
  def_drawings(m);
  py::list names;
  for (const char* name : {"SHIFT", "class_color", "class_name", "draw_polylines", "draw_grid", "render_sample",
                           "contact_sheet", "scale_to_long_side", "scale_points", "side_by_side", "to_bgr",
                           "from_bgr", "save_rgb", "load_rgb"})
    names.append(name);
  // Limits a star import to the public names; the underscore helpers, Color and the imported
  // modules stay reachable as attributes. The strings are not checked here: a name without a
  // matching attribute fails only at the star import, so renaming a binding means changing this
  // list too.
  m.attr("__all__") = names;
}
