// Untiled emission: one image record for the whole raster, its picture (the
// source in place or a PNG copy), and the parent lines clipped to its frame.
#include <cmath>
#include <string>
#include <vector>

#include "arrays.h"
#include "geojson.h"

namespace trazel::geoconv {

namespace {

// Distance in pixels up to which two ends count as the same point: an end 1e-7 away is rounding
// noise, one 0.01 away is a cut.
constexpr double kCutEps = 1e-6;

// The frame is closed, so a vertex at exactly x == W or y == H is inside. A line with no vertex
// passes as well; emit_whole then never reaches front() or back() on it, because its !inside tests
// come first.
bool inside_frame(const geom::Line& p, double W, double H) {
  for (const geom::Pt& v : p)
    if (!(v.x >= 0.0 && v.x <= W && v.y >= 0.0 && v.y <= H)) return false;  // NaN is outside
  return true;
}

bool moved(const geom::Pt& a, const geom::Pt& b) { return std::hypot(a.x - b.x, a.y - b.y) > kCutEps; }

// keep_raster wins whatever the sample type or suffix. Without it both conditions must hold, so a
// uint16 source is copied even when its suffix is listed.
bool referenced_in_place(py::handle src, py::handle opts, const std::string& dtype) {
  if (truth(opts.attr("keep_raster"))) return true;
  py::object suffix = src.attr("suffix").attr("lower")();
  return dtype == "uint8" && truth(G("_IMAGE_SUFFIXES").attr("__contains__")(suffix));
}

// The document's file name of the whole-raster picture, written when needed.
py::object provide_picture(py::object src, py::object opts, py::object out_dir, const std::string& dtype) {
  if (referenced_in_place(src, opts, dtype)) return relpath(src, out_dir);
  py::str stem = src.attr("stem");
  // The name is built from the stem, which drops just the last suffix: scene.v2.tif gives
  // scene.v2.png.
  py::object target = out_dir.attr("__truediv__")(stem + py::str(".png"));
  // A source that is itself <stem>.png in out_dir keeps its file: the copy takes another name.
  if (target.attr("resolve")().equal(src.attr("resolve")()))
    target = out_dir.attr("__truediv__")(stem + py::str("_rgb8.png"));
  py::object rgb = G("read_raster_rgb")(src, py::arg("bands") = opts.attr("bands"),
                                        py::arg("stretch") = opts.attr("stretch"));
  write_image(rgb, target);
  // The target lies directly in out_dir, so its bare name is already relative to that directory.
  return target.attr("name");
}

}  // namespace

void emit_whole(py::object doc, py::object parent_lines, py::object src, py::object georef, py::object W,
                py::object H, py::object opts, py::object out_dir, py::object skipped, py::object dtype) {
  // A copy: the loop reads attributes of the caller's records, whose code may change the list.
  py::list lines = list_snapshot(arg_list(parent_lines, "parent_lines"));
  // These conversions run before mkdir, so one that raises leaves no new directory behind.
  const int64_t w = arg_int(W, "W"), h = arg_int(H, "H");
  const std::string dt = arg_str(dtype, "dtype");
  py::object out = as_path(out_dir);
  out.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object source = as_path(src);

  // The picture comes before the image record: if reading or writing it raises, doc has not been
  // changed yet.
  py::object file_name = provide_picture(source, opts, out, dt);
  py::object image = G("TrazelImage")(py::arg("id") = 0, py::arg("file_name") = file_name, py::arg("width") = w,
                                      py::arg("height") = h, py::arg("source") = source.attr("name"),
                                      py::arg("group") = source.attr("stem"), py::arg("geo") = georef.attr("to_json")());
  // The id is read back from what add_image returns, and the annotations use that value rather
  // than the 0 passed above.
  py::object image_id = doc.attr("add_image")(image).attr("id");

  const double min_len = cfg_float(opts.attr("min_length_px"));
  const double fw = static_cast<double>(w), fh = static_cast<double>(h);
  py::object annotation = G("TrazelAnnotation");
  for (py::handle line : lines) {
    py::object pts = line.attr("points");
    geom::Line parent = to_line(pts);
    const bool inside = inside_frame(parent, fw, fh);
    std::vector<geom::Line> pieces;
    if (inside)
      pieces.push_back(parent);
    else
      pieces = geom::clip_to_box(parent, 0.0, 0.0, fw, fh);
    if (pieces.empty()) {
      count(skipped, "outside_raster");
      continue;
    }
    // Counted once per line, even if each of its pieces is then dropped as short; one line can
    // therefore add to both counters, and to "short" once per dropped piece.
    if (!inside) count(skipped, "clipped_to_raster");
    py::object cid = line.attr("category_id");
    for (const geom::Line& piece : pieces) {
      // Applies to unclipped lines too. The test is strict, so a piece exactly min_len long is
      // kept.
      if (geom::arc_length(piece) < min_len) {
        count(skipped, "short");
        continue;
      }
      // An end is cut when clipping moved it away from the parent's end. For a parent from (-5,
      // 10) to (50, 10) and the piece from (0, 10) to (50, 10), the first end moved by 5 pixels
      // and the last by 0, which gives (true, false).
      const bool cut_first = !inside && moved(piece.front(), parent.front());
      const bool cut_last = !inside && moved(piece.back(), parent.back());
      // Drawn after the length test, so short pieces use up no id.
      py::object id = doc.attr("next_annotation_id")();
      // An inside line hands on the caller's own points object instead of a round trip through
      // geom::Line.
      py::object points = inside ? pts : py::object(from_line(piece));
      doc.attr("add_annotation")(annotation(py::arg("id") = id, py::arg("image_id") = image_id,
                                            py::arg("category_id") = cid, py::arg("points") = points,
                                            py::arg("attributes") = attributes_copy(line),
                                            py::arg("cut_ends") = py::make_tuple(cut_first, cut_last)));
    }
  }
}

}  // namespace trazel::geoconv
