// Tiled emission: a grid of square chips, each with the fragments of the
// parent lines inside it; chips without fragments are kept at random (a
// seeded generator, one draw per such chip in grid order). Candidate lines
// come from a native box index (Shapely 1.8's STR-tree costs about half a
// millisecond per query through the interpreter).
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arrays.h"
#include "geojson.h"

namespace trazel::geoconv {

namespace {

// a + b held to the int64 range.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The bounding box of every parent line, indexed once per call.
BoxIndex line_index(const py::list& lines, int64_t W, int64_t H, int64_t chip) {
  std::vector<Box> boxes;
  boxes.reserve(lines.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (py::handle l : lines) {
    geom::Line p = to_line(l.attr("points"));
    boxes.push_back(p.empty() ? Box{nan, nan, nan, nan} : geom::bbox(p));
  }
  return BoxIndex(std::move(boxes), static_cast<double>(W), static_cast<double>(H), static_cast<double>(chip));
}

// The parent lines whose boxes meet the chip's box, in parent-list order.
py::list candidates(BoxIndex& index, const py::list& lines, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  py::list out;
  Box q{static_cast<double>(x0), static_cast<double>(y0), static_cast<double>(x1), static_cast<double>(y1)};
  for (int64_t i : index.query(q)) out.append(lines[static_cast<size_t>(i)]);
  return out;
}

struct Tiling {
  py::object doc, src, georef, opts, skipped, chip_root;
  py::list lines;
  int64_t W, H, chip, gb;
  py::str stem, fmt, chip_dir;
  py::object rng, ds, stretch_bounds;
  std::optional<BoxIndex> index;
  int64_t n_chips = 0, n_empty = 0;
};

// The chip folder below out_dir: pictures are never written outside it.
py::str checked_chip_dir(py::handle chip_dir) {
  py::str text = py::str(chip_dir);
  py::object parts = import_attr("pathlib", "PurePath")(text);
  bool escapes = truth(parts.attr("is_absolute")());
  for (py::handle part : parts.attr("parts"))
    if (py::str(part).cast<std::string>() == "..") escapes = true;
  if (escapes) raise_converter("chip_dir must be a folder inside the output folder, got " + repr_of(chip_dir));
  return text;
}

// One chip: its fragments, the keep decision, the picture and the records.
void emit_chip(Tiling& t, int64_t x0, int64_t y0) {
  py::list cands = candidates(*t.index, t.lines, x0, y0, std::min(sat_add(x0, t.chip), t.W),
                              std::min(sat_add(y0, t.chip), t.H));
  py::list frags;
  if (!cands.empty()) {
    py::object got = G("chip_annotations")(cands, x0, y0, t.chip, t.chip, t.W, t.H,
                                           py::arg("min_length") = t.opts.attr("min_length_px"));
    frags = cfg_list(got);
  }
  if (frags.empty()) {
    py::object u = t.rng.attr("random")();
    const int drop = PyObject_RichCompareBool(u.ptr(), t.opts.attr("neg_keep").ptr(), Py_GE);
    if (drop < 0) raise_pending();
    if (drop) {
      count(t.skipped, "empty_chip_dropped");
      return;
    }
    ++t.n_empty;
  }
  py::str name = py::str("{}_x{:05d}_y{:05d}.{}").format(t.stem, x0, y0, t.fmt);
  py::object img = G("read_raster_window")(t.ds, x0, y0, t.chip, t.chip, py::arg("bands") = t.opts.attr("bands"),
                                           py::arg("stretch") = t.opts.attr("stretch"),
                                           py::arg("stretch_bounds") = t.stretch_bounds);
  write_image(img, t.chip_root.attr("__truediv__")(name));

  py::object id = t.doc.attr("next_image_id")();
  // An empty chip_dir puts the pictures in out_dir itself: no leading "/".
  py::str file_name = py::len(t.chip_dir) == 0 ? name : py::str(py::str("{}/{}").format(t.chip_dir, name));
  py::str group = py::str("{}/blk_{}_{}").format(t.stem, floor_div(x0, t.gb), floor_div(y0, t.gb));
  py::dict parent;
  parent["image"] = t.stem;
  parent["x0"] = x0;
  parent["y0"] = y0;
  parent["scale"] = 1.0;
  py::object geo = t.georef.attr("window")(x0, y0).attr("to_json")();
  py::object image = G("TrazelImage")(py::arg("id") = id, py::arg("file_name") = file_name,
                                      py::arg("width") = t.chip, py::arg("height") = t.chip,
                                      py::arg("source") = t.src.attr("name"), py::arg("group") = group,
                                      py::arg("parent") = parent, py::arg("geo") = geo);
  py::object image_id = t.doc.attr("add_image")(image).attr("id");

  py::object annotation = G("TrazelAnnotation");
  for (py::handle f : frags) {
    py::object ann_id = t.doc.attr("next_annotation_id")();
    t.doc.attr("add_annotation")(annotation(
        py::arg("id") = ann_id, py::arg("image_id") = image_id, py::arg("category_id") = f.attr("category_id"),
        py::arg("points") = f.attr("points"), py::arg("attributes") = attributes_copy(f),
        py::arg("parent_annotation_id") = f.attr("parent_annotation_id"), py::arg("cut_ends") = f.attr("cut_ends")));
  }
  ++t.n_chips;
}

void emit_chips(Tiling& t, py::handle grid) {
  if (py::object(t.opts.attr("stretch")).equal(py::str("percentile")))
    t.stretch_bounds = G("compute_stretch")(t.ds, py::arg("bands") = t.opts.attr("bands"));
  else
    t.stretch_bounds = py::none();
  for (py::handle origin : py::reinterpret_borrow<py::iterable>(py::iter(grid))) {
    std::vector<py::object> xy = unpack_exact(origin, 2);
    emit_chip(t, cfg_int(xy[0]), cfg_int(xy[1]));
  }
}

}  // namespace

py::tuple emit_tiled(py::object doc, py::object parent_lines, py::object src, py::object georef, py::object W,
                     py::object H, py::object opts, py::object out_dir, py::object skipped) {
  Tiling t;
  // A copy: the index and the chips read attributes of the caller's records, whose code may
  // change the list; the copy also keeps the index positions valid.
  t.lines = list_snapshot(arg_list(parent_lines, "parent_lines"));
  t.W = arg_int(W, "W");
  t.H = arg_int(H, "H");
  t.doc = doc;
  t.src = as_path(src);
  t.georef = georef;
  t.opts = opts;
  t.skipped = skipped;
  t.chip = cfg_int(opts.attr("chip"));
  const int64_t overlap = cfg_int(opts.attr("overlap"));
  py::object grid = G("make_grid")(t.W, t.H, t.chip, overlap);
  t.rng = G("np").attr("random").attr("default_rng")(cfg_pyint(opts.attr("seed")));
  t.chip_dir = checked_chip_dir(opts.attr("chip_dir"));
  t.chip_root = as_path(out_dir).attr("__truediv__")(opts.attr("chip_dir"));
  t.chip_root.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object f = opts.attr("chip_format");
  t.fmt = py::str(f.equal(py::str("jpg")) || f.equal(py::str("jpeg")) ? "jpg" : "png");
  t.index.emplace(line_index(t.lines, t.W, t.H, t.chip));
  t.gb = std::max<int64_t>(1, cfg_int(opts.attr("group_block")));
  t.stem = py::str(t.src.attr("stem"));

  std::vector<py::object> opened = unpack_exact(from_import("ostrel_trazel.data.geo", "_open")(t.src), 2);
  t.ds = opened[0];
  const bool close = truth(opened[1]);
  try {
    emit_chips(t, grid);
  } catch (...) {
    if (close) t.ds.attr("close")();  // an error in closing replaces the one in flight
    throw;
  }
  if (close) t.ds.attr("close")();

  if (t.n_chips == 0) {
    const std::string msg = py::str(t.src.attr("name")).cast<std::string>() + ": no chips were emitted";
    // Level 1 is the Python line that called into the converter.
    if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) raise_pending();
  }
  return py::make_tuple(t.n_chips, t.n_empty);
}

}  // namespace trazel::geoconv
