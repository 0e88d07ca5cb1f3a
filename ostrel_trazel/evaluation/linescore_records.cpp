// The line records PredLine and GTLine, normalised on construction, and the
// builders that turn any line-like object into one.
#include "linescore.h"

namespace trazel::linescore {
namespace {

// The two record classes, owned by the module for the interpreter's lifetime.
PyObject* g_pred_cls = nullptr;
// Both pointers are null until def_records has filled them, so as_pred and as_gt may be used only
// after that.
PyObject* g_gt_cls = nullptr;

py::object builtin(const char* name) { return import_attr("builtins", name); }

// int(v), an exact int kept as it is.
py::object int_value(py::handle v) { return cfg_pyint(v); }

// float(v), an exact float kept as it is.
py::object float_value(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  // Handles ints, float subclasses and objects with their own float conversion; what cannot be
  // converted raises Python's own error.
  PyObject* r = PyNumber_Float(v.ptr());
  if (!r) raise_pending();
  return py::reinterpret_steal<py::object>(r);
}

// The check can run Python code and fail, so -1 is raised as an error and not mistaken for a yes.
bool is_instance(py::handle x, PyObject* cls) {
  int r = PyObject_IsInstance(x.ptr(), cls);
  if (r < 0) raise_pending();
  return r != 0;
}

// Reads the values the generated constructor has just stored and writes the converted ones back
// over them. It therefore has to run from __post_init__, after the assignment of the fields.
void normalise_common(py::object& self) {
  self.attr("points") = geometry_fns().as_points(self.attr("points"));
  self.attr("category_id") = int_value(self.attr("category_id"));
}

py::object def_pred_line(py::module_& m) {
  ClassBuilder ns(m, "PredLine");
  ns.method(
      "__post_init__",
      [](py::object self) {
        normalise_common(self);
        self.attr("score") = float_value(self.attr("score"));
      },
      py::arg("self"));
  // The order of the fields is the order of the constructor's positional arguments, and as_pred
  // passes points, category id and score in this order.
  py::list fields;
  fields.append(dc_field("points", import_attr("numpy", "ndarray")));
  fields.append(dc_field("category_id", builtin("int")));
  fields.append(dc_field("score", builtin("float")));
  return build_dataclass(ns, m, "PredLine", fields);
}

py::object def_gt_line(py::module_& m) {
  ClassBuilder ns(m, "GTLine");
  ns.method(
      "__post_init__",
      [](py::object self) {
        normalise_common(self);
        // Whatever truth value the caller gave is stored as a real bool, so 1 becomes True.
        self.attr("iscrowd") = py::bool_(truth(self.attr("iscrowd")));
      },
      py::arg("self"));
  py::list fields;
  fields.append(dc_field("points", import_attr("numpy", "ndarray")));
  fields.append(dc_field("category_id", builtin("int")));
  // The only field with a default, and it has to stay last because a dataclass does not allow a
  // field without a default after one that has it. A GTLine made from points and category id alone
  // is not a crowd line.
  fields.append(dc_field("iscrowd", builtin("bool"), py::bool_(false)));
  return build_dataclass(ns, m, "GTLine", fields);
}

// Elements are converted one by one, and an error in any of them ends the call without returning a
// partial list.
template <class Build>
py::list build_all(py::handle anns, Build build) {
  py::list out;
  for (py::handle a : py::reinterpret_borrow<py::iterable>(anns)) out.append(build(a));
  return out;
}

}  // namespace

py::object as_pred(py::handle x) {
  // An existing record is handed back as the same object, neither copied nor normalised again, so
  // later changes to it are seen by both sides.
  if (is_instance(x, g_pred_cls)) return py::reinterpret_borrow<py::object>(x);
  py::object score = attr_or(x, "score", py::none());
  // Points and category id are required: an object lacking either raises an AttributeError, while
  // a missing score is tolerated above.
  py::object points = x.attr("points");
  py::object cid = x.attr("category_id");
  // None has to be replaced before the record is built, because the conversion in __post_init__
  // would fail on it.
  if (score.is_none()) score = py::float_(1.0);
  // Calling the class runs __post_init__, so conversion of the points and numbers is left to it.
  return py::reinterpret_borrow<py::object>(g_pred_cls)(points, cid, score);
}

py::object as_gt(py::handle x) {
  if (is_instance(x, g_gt_cls)) return py::reinterpret_borrow<py::object>(x);
  py::object points = x.attr("points");
  py::object cid = x.attr("category_id");
  bool crowd = truth(attr_or(x, "iscrowd", py::bool_(false)));
  return py::reinterpret_borrow<py::object>(g_gt_cls)(points, cid, py::bool_(crowd));
}

void def_records(py::module_& m) {
  // release() gives the reference to the global without dropping it, which keeps the class alive
  // after the temporary object is gone.
  g_pred_cls = def_pred_line(m).release().ptr();
  g_gt_cls = def_gt_line(m).release().ptr();
  m.def("as_pred", [](py::object x) { return as_pred(x); }, py::arg("x"),
        "x as a PredLine: a PredLine itself, else a new record (a missing or None score reads as 1.0).");
  m.def("as_gt", [](py::object x) { return as_gt(x); }, py::arg("x"),
        "x as a GTLine: a GTLine itself, else a new record (a missing iscrowd reads as false).");
  m.def("preds_from_annotations", [](py::object anns) { return build_all(anns, as_pred); }, py::arg("anns"),
        "A new list of as_pred of each element, in iteration order.");
  m.def("gts_from_annotations", [](py::object anns) { return build_all(anns, as_gt); }, py::arg("anns"),
        "A new list of as_gt of each element, in iteration order.");
}

}  // namespace trazel::linescore
