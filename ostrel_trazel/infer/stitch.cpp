// ostrel_trazel.infer.stitch: fragments found in overlapping chips of a large
// image merged into whole polylines with trimmed overlaps, length-weighted
// scores and cut-end flags.
//
// Stages (each in its own file): records and the cut-end rule, polyline
// probes, duplicate suppression, join candidates, chains and merging, result
// records, and the driver `stitch`.
#include <string>

#include "pyclass.h"
#include "pymodule.h"
#include "stitch.h"

namespace py = pybind11;
using namespace trazel;
using namespace trazel::stitch;

namespace {

// The geometry functions the module is built on; loading fails without them.
const char* const kGeometryNames[] = {"arc_length", "as_points",          "bbox",           "canonicalize",
                                      "coverage",   "cumulative_length", "dedupe",         "point_at_arclength",
                                      "resample_dense", "simplify",      "straighten"};

// Binds the modules and helpers as attributes of the extension module, so Python code can reach
// them there as stitch.np or stitch.arc_length. A failed import throws out of this function, so
// nothing after it in the module body gets registered.
void import_dependencies(py::module_& m) {
  m.attr("math") = py::module_::import("math");
  py::module_ dc = py::module_::import("dataclasses");
  m.attr("dataclass") = dc.attr("dataclass");
  m.attr("field") = dc.attr("field");
  m.attr("np") = py::module_::import("numpy");
  // The Python attribute takes the same name as in the geometry module, so each entry of the table
  // has to match a name there exactly.
  for (const char* name : kGeometryNames) m.attr(name) = from_import("ostrel_trazel.geometry", name);
}

// Python bindings of the polyline probes. Function pointers carry no C++ default arguments, so a
// default that Python callers should see has to be spelled out here.
void def_probes(py::module_& m) {
  // The margin applies per axis, not to the straight-line gap: with margin 5, boxes 4 apart in x
  // and 4 apart in y pass, though their corners are about 5.66 apart.
  m.def("_boxes_overlap", &py_boxes_overlap, py::arg("a"), py::arg("b"), py::arg("margin"),
        "True when the boxes (x0, y0, x1, y1) lie within margin of each other along both axes.");
  // A caller has to expect (0, 0) for a degenerate vector: it is not of unit length, and its dot
  // product with any finite direction is 0.
  m.def("_unit", &py_unit, py::arg("v"), "v over its norm; (0, 0) when the norm is at most 1e-9.");
  m.def("_travel_direction_at_end", &py_travel_direction_at_end, py::arg("pts"), py::arg("tangent_len"),
        "Unit direction of travel over the last tangent_len pixels of pts.");
  // With s = 30 and tangent_len = 10 the window runs from arc length 25 to 35.
  m.def("_travel_direction_at", &py_travel_direction_at, py::arg("pts"), py::arg("s"), py::arg("tangent_len"),
        "Unit direction of travel over a window of tangent_len pixels centred on arc length s.");
  m.def("_nearest_on_polyline", &py_nearest_on_polyline, py::arg("p"), py::arg("poly"), py::arg("n") = 64,
        "(distance, arc position, inside) of the nearest of n samples of poly to p; n = 0: of the nearest point "
        "of poly's segments.");
}

}  // namespace

TRAZEL_MODULE(stitch, m) {
  import_dependencies(m);

  def_fragment(m);
  def_stitch_params(m);
  // For a chip at x0 = 1000, 1000 wide, in an image 2000 wide, the left border is interior and the
  // right one is the image's own. With eps 4, an end at local x = 3 is cut, while one at local x =
  // 998 is not cut by the right border.
  m.def("cut_flags", &cut_flags, py::arg("points_local"), py::arg("chip_x0"), py::arg("chip_y0"), py::arg("chip_w"),
        py::arg("chip_h"), py::arg("image_w"), py::arg("image_h"), py::arg("eps") = 4.0,
        "(first vertex is cut, last vertex is cut) for a line in chip-local pixels: an end lies within eps of a "
        "chip border that is not an image border.");
  def_probes(m);
  m.def("_cut_at", &py_cut_at, py::arg("poly"), py::arg("s"), "The prefix of poly up to arc length s.");
  // Example: a short fragment scoring 0.9 lies along a long one scoring 0.5, but not the reverse.
  // The short one is taken first and kept; then the long one is kept and the short one goes.
  // Scores 0.9004 and 0.9001 tie at 0.9, so length decides their order.
  m.def("dedup_fragments", &py_dedup_fragments, py::arg("frags"), py::arg("params"),
        "The fragments that are no copies, in input order. A fragment lies along another of its class when "
        "their boxes and both its ends lie within dedup_chamfer of it, and at least dedup_cover of it does. Taken "
        "by priority (highest score rounded to three decimals, NaN last, then the longest, then input order), a "
        "fragment "
        "goes when it lies along one kept so far, unless that one also lies along it and is the shorter; "
        "otherwise it is kept, and each such shorter one goes, as does each kept one with a higher rounded score "
        "that lies along it. So where only one of two fragments with different rounded scores lies along the "
        "other, that one goes, whichever scored higher; of two that lie along each other the longer stays, and "
        "at equal lengths the one with priority. A fragment that went stays gone and drops nothing.");
  // The arguments are not interchangeable: a line to be continued from its first vertex has to be
  // passed reversed.
  m.def("_continuation", &py_continuation, py::arg("a_fwd"), py::arg("b_fwd"), py::arg("params"),
        "(dist, angle) when b_fwd continues a_fwd at a_fwd's last vertex, else None.");
  m.def("_join_candidates", &py_join_candidates, py::arg("frags"), py::arg("params"),
        "Join candidates (cost, i, end_i, j, end_j) between cut ends, in ascending cost.");
  m.def("_walk_chains", &py_walk_chains, py::arg("frags"), py::arg("partner"),
        "Chains of (index, reversed) steps following the joins of partner.");
  // The chain's indices point into frags, so this needs the same list, in the same order, as the
  // _walk_chains call that produced the chain. Scores 0.9 and 0.6 on lengths 300 and 100 weigh to
  // 0.825.
  m.def("_merge_chain", &py_merge_chain, py::arg("frags"), py::arg("chain"),
        "(merged line, length-weighted score) of a chain.");
  // Looked up once at load, so the type definitions above must already have run, and rebinding
  // StitchParams on the module later does not change the class that stitch uses.
  py::object params_cls = m.attr("StitchParams");
  m.def(
      "stitch",
      [params_cls](py::object fragments, py::object params, py::object labelspace, py::object straighten_2pt) {
        // The lambda only puts the captured class in front of the four Python arguments; None for
        // params or labelspace arrives in py_stitch unchanged.
        return py_stitch(params_cls, fragments, params, labelspace, straighten_2pt);
      },
      py::arg("fragments"), py::arg("params") = py::none(), py::arg("labelspace") = py::none(),
      py::arg("straighten_2pt") = true,
      "Whole polylines (StitchedLine records) from the fragments of one image: copies dropped as "
      "dedup_fragments drops them, cut ends joined and overlaps trimmed, repeated on the merged lines until "
      "nothing more joins. Every record keeps the length-weighted score of the fragments it was made of.");
  // Unlike stitch, this has no defaults, so all seven arguments must be given.
  m.def("_result", &py_result, py::arg("points"), py::arg("cid"), py::arg("score"), py::arg("cut_ends"),
        py::arg("params"), py::arg("labelspace"), py::arg("straighten_2pt"), "One StitchedLine record.");
}
