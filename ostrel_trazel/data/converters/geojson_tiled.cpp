// Tiled emission: a grid of square chips, each with the fragments of the
// parent lines inside it; chips without fragments are kept at random (a
// seeded generator, one draw per such chip in grid order). Candidate lines
// come from a native box index (Shapely 1.8's STR-tree costs about half a
// millisecond per query through the interpreter). Chip pictures are encoded
// on a pool of native threads while the walk reads the next windows; files
// and records still follow grid order.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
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
  size_t threads = 1;
  std::unique_ptr<ChipEncoder> encoder;  // started with the first picture it encodes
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

// One grid chip between its preparation (fragments, keep decision, window)
// and its commit (skip count, or picture file and records).
struct Chip {
  int64_t x0 = 0, y0 = 0;
  bool dropped = false;
  py::list frags;
  py::str name;
  py::object path;
  py::object img;                             // the window, which write_image encodes at commit
  std::shared_ptr<ChipEncoder::Job> encoding;  // or the pool's job encoding it
};

// Pool jobs allowed in flight: a few per thread, within a memory budget.
// Bound: the chips handed to the pool and not yet written hold at most
// 256 MiB, each counted with its pixels and with the encoded bytes that
// wait beside them until the chip's commit (at most encoded_bound of its
// pixels), beyond the chip the walk itself is reading or writing; where one
// chip exceeds the budget the depth is 0, and each chip is encoded and
// written on the caller's thread before the next window is read.
size_t encode_depth(const Tiling& t) {
  constexpr double budget = 256.0 * 1024 * 1024;
  const double pixel_bytes = 3.0 * static_cast<double>(t.chip) * static_cast<double>(t.chip);
  const double fit = std::floor(budget / std::max(pixel_bytes + encoded_bound(pixel_bytes), 1.0));
  return static_cast<size_t>(std::min<double>(fit, 2.0 * static_cast<double>(t.threads)));
}

// The chip's picture as a native RGB8 array the pool can encode; None when
// write_image is left to encode it at the chip's commit.
py::object poolable_picture(Tiling& t, const Chip& c, size_t depth) {
  if (t.threads <= 1 || depth == 0 || !c.img) return py::none();
  py::object native = native_rgb8(c.img);
  if (native.is_none()) return native;
  if (!t.encoder) {
    t.encoder = std::make_unique<ChipEncoder>(t.threads);
    if (t.encoder->workers() == 0) {  // no thread could start: every picture is encoded at its commit
      t.encoder.reset();
      t.threads = 1;
      return py::none();
    }
  }
  return native;
}

// Hands the picture to the pool, which encodes its own copy (a reader may
// reuse its buffer).
void submit_picture(Tiling& t, Chip& c, py::handle native) {
  auto a = py::reinterpret_borrow<py::array_t<uint8_t>>(native);
  const uint8_t* data = a.data();
  std::vector<uint8_t> copy(data, data + a.size());
  c.encoding = t.encoder->submit(std::move(copy), static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)),
                                 "." + t.fmt.cast<std::string>());
  c.img = py::object();
}

// Everything of a chip that comes before its picture is written.
Chip prepare_chip(Tiling& t, py::handle origin) {
  std::vector<py::object> xy = unpack_exact(origin, 2);
  Chip c;
  c.x0 = cfg_int(xy[0]);
  c.y0 = cfg_int(xy[1]);
  py::list cands = candidates(*t.index, t.lines, c.x0, c.y0, std::min(sat_add(c.x0, t.chip), t.W),
                              std::min(sat_add(c.y0, t.chip), t.H));
  if (!cands.empty()) {
    py::object got = G("chip_annotations")(cands, c.x0, c.y0, t.chip, t.chip, t.W, t.H,
                                           py::arg("min_length") = t.opts.attr("min_length_px"));
    c.frags = cfg_list(got);
  }
  if (c.frags.empty()) {
    py::object u = t.rng.attr("random")();
    const int drop = PyObject_RichCompareBool(u.ptr(), t.opts.attr("neg_keep").ptr(), Py_GE);
    if (drop < 0) raise_pending();
    if (drop) {
      c.dropped = true;
      return c;
    }
    ++t.n_empty;
  }
  c.name = py::str("{}_x{:05d}_y{:05d}.{}").format(t.stem, c.x0, c.y0, t.fmt);
  c.path = t.chip_root.attr("__truediv__")(c.name);
  py::object img = G("read_raster_window")(t.ds, c.x0, c.y0, t.chip, t.chip, py::arg("bands") = t.opts.attr("bands"),
                                           py::arg("stretch") = t.opts.attr("stretch"),
                                           py::arg("stretch_bounds") = t.stretch_bounds);
  c.img = img;
  return c;
}

void add_records(Tiling& t, const Chip& c) {
  py::object id = t.doc.attr("next_image_id")();
  // An empty chip_dir puts the pictures in out_dir itself: no leading "/".
  py::str file_name = py::len(t.chip_dir) == 0 ? c.name : py::str(py::str("{}/{}").format(t.chip_dir, c.name));
  py::str group = py::str("{}/blk_{}_{}").format(t.stem, floor_div(c.x0, t.gb), floor_div(c.y0, t.gb));
  py::dict parent;
  parent["image"] = t.stem;
  parent["x0"] = c.x0;
  parent["y0"] = c.y0;
  parent["scale"] = 1.0;
  py::object geo = t.georef.attr("window")(c.x0, c.y0).attr("to_json")();
  py::object image = G("TrazelImage")(py::arg("id") = id, py::arg("file_name") = file_name,
                                      py::arg("width") = t.chip, py::arg("height") = t.chip,
                                      py::arg("source") = t.src.attr("name"), py::arg("group") = group,
                                      py::arg("parent") = parent, py::arg("geo") = geo);
  py::object image_id = t.doc.attr("add_image")(image).attr("id");

  py::object annotation = G("TrazelAnnotation");
  for (py::handle f : c.frags) {
    py::object ann_id = t.doc.attr("next_annotation_id")();
    t.doc.attr("add_annotation")(annotation(
        py::arg("id") = ann_id, py::arg("image_id") = image_id, py::arg("category_id") = f.attr("category_id"),
        py::arg("points") = f.attr("points"), py::arg("attributes") = attributes_copy(f),
        py::arg("parent_annotation_id") = f.attr("parent_annotation_id"), py::arg("cut_ends") = f.attr("cut_ends")));
  }
}

// Everything of a chip from its picture on: what the serial walk did at
// this chip, in the same order (the picture is on disk before its record).
void commit_chip(Tiling& t, Chip& c) {
  if (c.dropped) {
    count(t.skipped, "empty_chip_dropped");
    return;
  }
  if (c.encoding) {
    make_parent_dir(c.path);
    store_encoded(t.encoder->wait(*c.encoding), c.path);
  } else {
    write_image(c.img, c.path);
  }
  add_records(t, c);
  ++t.n_chips;
}

// Chips are prepared ahead while the pool encodes and committed strictly in
// grid order, at most encode_depth of them in the pool's hands at once. A
// failure while preparing chip k commits the chips before it first, so the
// folder and the document hold what the serial walk left (an error of theirs
// comes first, as it would have); chips after k are dropped unwritten.
class ChipPipeline {
 public:
  explicit ChipPipeline(Tiling& t) : t_(t), depth_(encode_depth(t)) {}

  void walk(py::handle grid) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(grid.ptr()));
    if (!it) raise_pending();
    while (prepare_next(it)) commit_ready();
    commit_all();
  }

 private:
  // Prepares the grid's next chip and hands its picture to the pool, after
  // committing chips before it until the pool has room; false at the end of
  // the grid. A failure in preparing or handing over commits the chips
  // before it, then propagates; a failure in committing propagates at once.
  bool prepare_next(py::handle it) {
    Chip c;
    py::object native;
    try {
      py::object origin;
      if (!next_item(it, origin)) return false;
      c = prepare_chip(t_, origin);
      native = poolable_picture(t_, c, depth_);
    } catch (...) {
      commit_all();
      throw;
    }
    if (!native.is_none()) {
      while (in_flight_ >= depth_) commit_front();
      try {
        submit_picture(t_, c, native);
      } catch (...) {
        commit_all();
        throw;
      }
      ++in_flight_;
    }
    pending_.push_back(std::move(c));
    return true;
  }

  bool ready(const Chip& c) const { return !c.encoding || t_.encoder->done(*c.encoding); }

  void commit_front() {
    Chip c = std::move(pending_.front());
    pending_.pop_front();
    if (c.encoding) --in_flight_;
    commit_chip(t_, c);
  }

  void commit_ready() {
    while (!pending_.empty() && ready(pending_.front())) commit_front();
  }

  void commit_all() {
    while (!pending_.empty()) commit_front();
  }

  Tiling& t_;
  const size_t depth_;
  std::deque<Chip> pending_;
  size_t in_flight_ = 0;
};

void emit_chips(Tiling& t, py::handle grid) {
  if (py::object(t.opts.attr("stretch")).equal(py::str("percentile")))
    t.stretch_bounds = G("compute_stretch")(t.ds, py::arg("bands") = t.opts.attr("bands"));
  else
    t.stretch_bounds = py::none();
  ChipPipeline(t).walk(grid);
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
  t.threads = encode_threads();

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
    warn_user(py::str("{}: no chips were emitted").format(t.src.attr("name")));
  }
  return py::make_tuple(t.n_chips, t.n_empty);
}

}  // namespace trazel::geoconv
