// The conversion entry: options, label space, georeference, vectors, parent
// lines in raster pixels, the document, one emitter, the conversion record.
#include <string>
#include <vector>

#include "arrays.h"
#include "geojson.h"

namespace trazel::geoconv {

namespace {

// Both input modes are reduced to this one form, so convert_geo does not care which was used after
// the source is built. The fields stay Python objects and go to the emitters and the conversion
// record unconverted.
struct Source {
  py::object path, georef, W, H, bands, dtype;
};

Source raster_source(py::object raster, py::list& warns) {
  Source s;
  s.path = as_path(raster);
  std::vector<py::object> r = unpack_exact(G("read_raster_georef")(s.path), 5);
  s.georef = r[0], s.W = r[1], s.H = r[2], s.bands = r[3], s.dtype = r[4];
  py::str name = s.path.attr("name");
  // Neither finding stops the conversion. Without a raster CRS, convert_geo leaves reproject as
  // None and the vector coordinates go to world_to_pixel unchanged.
  if (!truth(s.georef.attr("crs")))
    warns.append(name + py::str(": raster has no CRS; vectors are assumed to share its frame"));
  if (truth(s.georef.attr("transform").attr("is_identity")))
    warns.append(name + py::str(": raster has no geotransform; treating pixel frame as world frame"));
  return s;
}

// The georeference is computed from the bounds and the picture's size, so the size has to be read
// first. Bands and dtype are set to 3 and uint8 here, not read from the picture.
Source picture_source(py::object image, py::object bounds, py::object bounds_crs) {
  Source s;
  s.path = as_path(image);
  if (bounds.is_none()) raise_converter("image needs a bounds file/dict (or pass a georeferenced raster)");
  py::object bdict = PyDict_Check(bounds.ptr()) ? bounds : G("load_bounds_file")(bounds);
  std::vector<py::object> wh = unpack_exact(G("image_size")(s.path), 2);
  s.W = wh[0], s.H = wh[1];
  s.georef = G("georef_from_bounds")(bdict, s.W, s.H, py::arg("crs") = bounds_crs);
  s.bands = py::int_(3);
  s.dtype = py::str("uint8");
  return s;
}

// The two counts differ by design: a feature with three parts, one of them degenerate, adds 1 to
// used and 2 to lines.
struct ParentLines {
  py::list lines;
  int64_t used = 0;
};

// One feature's kept parts as parent lines in raster pixels.
void add_feature(ParentLines& out, int64_t index, const py::list& returned, py::handle cid, py::handle label,
                 py::handle labelspace, py::handle reproject, py::handle georef, py::handle skipped) {
  // explode_lines and the reprojection are replaceable Python code that may keep and change the list.
  const py::list parts = list_snapshot(returned);
  // Counted before the parts are tested, so a feature whose parts all turn out degenerate is still
  // a used one.
  ++out.used;
  // Decided on the parts before any is dropped: a two-part feature that loses one still carries
  // its part number.
  const bool multi = parts.size() > 1;
  py::object class_name;  // looked up once, only for a label
  if (!label.is_none()) class_name = labelspace.attr("spec")(cid).attr("name");
  py::object annotation = G("TrazelAnnotation");
  int64_t j = 0;
  for (py::handle part : parts) {
    py::object world = reproject.is_none() ? py::reinterpret_borrow<py::object>(part) : reproject(part);
    // Deduplication runs on pixel coordinates, after reprojection, so the two-point minimum below
    // applies to the line as it will be stored.
    geom::Line px = geom::dedupe(to_line(georef.attr("world_to_pixel")(world)));
    if (px.size() < 2) {
      count(skipped, "degenerate");
      // The number advances for a dropped part too, so part stays the position in the exploded
      // list: with part 1 of 0, 1, 2 degenerate, the lines carry 0 and 2.
      ++j;
      continue;
    }
    py::dict attrs;
    attrs["feature"] = index;
    if (multi) attrs["part"] = j;
    // The label is kept only where it says more than the category does, that is, when it differs
    // from the class name.
    if (!label.is_none() && !py::reinterpret_borrow<py::object>(label).equal(class_name)) attrs["label"] = label;
    // The id is the list's size before the append, so ids run from 0 without gaps. The parent id
    // is the feature's index, not a line id, so all parts of one feature share it; image_id is -1
    // because a parent line belongs to no image yet.
    out.lines.append(annotation(py::arg("id") = out.lines.size(), py::arg("image_id") = -1,
                                py::arg("category_id") = cid, py::arg("points") = from_line(px),
                                py::arg("attributes") = attrs, py::arg("parent_annotation_id") = index));
    ++j;
  }
}

py::str posix(py::handle path) { return py::str(path.attr("as_posix")()); }

}  // namespace

py::object convert_geo(py::object vectors, py::object labelspace, py::object out_dir, py::object opts,
                       py::object raster, py::object image, py::object bounds, py::object bounds_crs) {
  // Checked in raster mode as well, where the value is not otherwise used; None and subclasses of
  // str are refused too.
  if (!PyUnicode_CheckExact(bounds_crs.ptr())) raise_kind("bounds_crs", "a str", bounds_crs);
  if (!truth(opts)) opts = G("GeoConvertOptions")();
  py::object vec_path = as_path(vectors);
  py::object out = as_path(out_dir);
  if (!py::isinstance(labelspace, G("LabelSpace"))) labelspace = G("LabelSpace").attr("load")(labelspace);
  if (raster.is_none() && image.is_none())
    raise_converter("convert_geo needs a raster (GeoTIFF) or an image + bounds");
  if (!raster.is_none() && !image.is_none()) raise_converter("pass either raster or image, not both");

  // One counter passes through reading, exploding, label resolution and emission, each adding its
  // own reasons.
  py::object skipped = G("Counter")();
  py::list warns;
  Source s = raster.is_none() ? picture_source(image, bounds, bounds_crs) : raster_source(raster, warns);

  std::vector<py::object> read;
  {
    // read_shapefile has no counter parameter and finds this one through ReadingSkips::current()
    // to count deleted records, so the object must be alive during the read.
    ReadingSkips reading(skipped);
    read = unpack_exact(G("read_vectors")(vec_path, opts.attr("assume_vector_crs")), 2);
  }
  py::list feats = cfg_list(read[0]);
  py::object vector_crs = read[1];
  py::object reproject = py::none();
  py::object raster_crs = s.georef.attr("crs");
  // Needs both CRSs; if either is missing, coordinates are taken to be in the raster's frame
  // already.
  if (truth(raster_crs) && truth(vector_crs)) reproject = G("reproject_fn")(vector_crs, raster_crs);

  ParentLines parents;
  py::object polygons = opts.attr("polygons");
  int64_t index = 0;
  for (py::handle entry : feats) {
    std::vector<py::object> gp = unpack_exact(entry, 2);
    py::object lines = explode_feature(gp[0], polygons, skipped);
    // Labels are resolved only for features that yielded lines, so a feature without geometry
    // never reaches resolve_label.
    if (!lines.is_none() && py::len(lines) > 0) {
      py::tuple res = resolve_label(gp[1], opts, labelspace, skipped);
      if (!res[0].is_none())
        add_feature(parents, index, py::reinterpret_borrow<py::list>(lines), res[0], res[1], labelspace, reproject,
                    s.georef, skipped);
    }
    // Advances for skipped features as well, so the index stored on a line is the feature's
    // position in the list read: if feature 0 is skipped, the next one is still 1.
    ++index;
  }

  const bool shp = py::str(vec_path.attr("suffix")).attr("lower")().equal(py::str(".shp"));
  py::object doc = G("TrazelDoc").attr("new")(labelspace.attr("categories_json")(),
                                              py::arg("source") = shp ? "shapefile" : "geojson",
                                              py::arg("labelspace") = labelspace.attr("name"));
  py::object tiled = py::none();
  if (truth(opts.attr("tile")))
    tiled = emit_tiled(doc, parents.lines, s.path, s.georef, s.W, s.H, opts, out, skipped);
  else
    emit_whole(doc, parents.lines, s.path, s.georef, s.W, s.H, opts, out, skipped, s.dtype);

  // Taken after emission, since the emitters fill the document. In tiled mode annotations are
  // fragments, so a line crossing several chips can make n_annotations exceed n_parent_lines.
  py::object per_class = doc.attr("per_class_counts")();
  const size_t n_images = py::len(doc.attr("images")), n_annotations = py::len(doc.attr("annotations"));
  py::dict rec;
  rec["vectors"] = posix(vec_path);
  rec["raster"] = posix(s.path);
  rec["vector_crs"] = vector_crs;
  rec["raster_crs"] = raster_crs;
  py::list size;
  size.append(s.W);
  size.append(s.H);
  rec["raster_size"] = size;
  rec["raster_bands"] = s.bands;
  rec["raster_dtype"] = s.dtype;
  rec["n_features"] = feats.size();
  rec["n_features_used"] = parents.used;
  rec["n_parent_lines"] = parents.lines.size();
  rec["n_images"] = n_images;
  rec["n_annotations"] = n_annotations;
  rec["per_class"] = per_class;
  // Copied to a plain dict once emission has added its counts; the returned result carries the
  // counter itself.
  rec["skipped"] = import_attr("builtins", "dict")(skipped);
  rec["options"] = opts.attr("to_dict")();
  // Only tiled emission gives counts, so these keys are absent for a whole-image conversion. The
  // second is part of the first: 10 chips with 3 empty means 7 have fragments.
  if (!tiled.is_none()) {
    std::vector<py::object> counts = unpack_exact(tiled, 2);
    rec["chips"] = counts[0];
    rec["empty_chips_kept"] = counts[1];
  }
  doc.attr("info")[py::str("conversion")] = rec;
  return G("ConverterResult")(py::arg("doc") = doc, py::arg("n_images") = n_images,
                              py::arg("n_annotations") = n_annotations, py::arg("per_class") = per_class,
                              py::arg("skipped") = skipped, py::arg("warnings") = warns);
}

}  // namespace trazel::geoconv
