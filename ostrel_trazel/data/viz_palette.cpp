// Class colours and names, colour triples and the colour arguments that the
// drawing calls hand to OpenCV.
#include <cmath>

#include "viz.h"

namespace trazel::viz {

const int kFallbackColors[10][3] = {{255, 96, 0},  {0, 200, 255},   {0, 255, 128}, {255, 255, 0},  {255, 0, 255},
                                    {128, 128, 255}, {255, 128, 128}, {0, 160, 0},   {200, 120, 40}, {120, 0, 200}};

namespace {

py::object steal(PyObject* r) {
  // Takes a new reference from a C API call; null means that the call left a host error pending,
  // which is raised here.
  if (!r) raise_pending();
  return py::reinterpret_steal<py::object>(r);
}

// True for errors that a label-space lookup may absorb: every Exception,
// never an interrupt or an exit request.
bool absorbable(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::tuple fallback_color(const py::int_& cid) {
  // Floor modulo on host ints, so any id (negative, huge) finds an entry.
  py::object one = py::int_(1), n = py::int_(10);
  // Ids count from 1: id 1 takes entry 0, id 11 wraps to entry 0 again, and id 0 gives -1, whose
  // floor modulo is 9, the last entry. The divisor must stay equal to the table's length, or the
  // index could leave the table.
  py::object shifted = steal(PyNumber_Subtract(cid.ptr(), one.ptr()));
  long k = PyLong_AsLong(steal(PyNumber_Remainder(shifted.ptr(), n.ptr())).ptr());
  const int* c = kFallbackColors[k];
  return py::make_tuple(c[0], c[1], c[2]);
}

}  // namespace

py::tuple rgb(py::handle c) {
  py::object ch[3];
  // The host's int() conversion truncates fractions, so 12.9 becomes 12. Values are not limited to
  // 0..255 here, and items after the third are not read.
  for (long i = 0; i < 3; ++i) ch[i] = steal(PyNumber_Long(item_at(c, i).ptr()));
  return py::make_tuple(ch[0], ch[1], ch[2]);
}

py::tuple scale_color(py::handle c, py::handle f) {
  py::float_ factor(arg_float(f, "f"));
  py::object ch[3];
  for (long i = 0; i < 3; ++i) {
    py::object product = steal(PyNumber_Multiply(item_at(c, i).ptr(), factor.ptr()));
    double v = PyFloat_AsDouble(product.ptr());
    // A product of -1.0 is a valid value, which is why the pending error is checked too.
    if (v == -1.0 && PyErr_Occurred()) raise_pending();
    // Clamping comes before truncation: 200 * 1.5 gives 255, and 101 * 0.5 gives 50. A NaN fails
    // both comparisons and so reaches the integer conversion.
    if (v < 0.0) v = 0.0;
    if (v > 255.0) v = 255.0;
    ch[i] = steal(PyLong_FromDouble(v));  // truncates; NaN raises the host's ValueError
  }
  return py::make_tuple(ch[0], ch[1], ch[2]);
}

py::tuple class_color(py::handle labelspace, py::handle category_id) {
  py::int_ cid = arg_pyint(category_id, "category_id");
  if (!labelspace.is_none()) {
    try {
      // The conversion by rgb sits inside the try, so a colour that the host cannot convert also
      // leads to the fallback. The id is converted before the try, so a bad id is still reported.
      return rgb(labelspace.attr("color")(cid));
    } catch (py::error_already_set& e) {
      if (!absorbable(e)) throw;
    }
  }
  return fallback_color(cid);
}

py::object class_name(py::handle labelspace, py::handle category_id) {
  py::int_ cid = arg_pyint(category_id, "category_id");
  if (!labelspace.is_none()) {
    try {
      py::object name = labelspace.attr("spec")(cid).attr("name");
      // None is passed on as a name, while a name of another type falls through to the id as text.
      if (name.is_none() || PyUnicode_Check(name.ptr())) return name;
    } catch (py::error_already_set& e) {
      if (!absorbable(e)) throw;
    }
  }
  return py::str(cid);
}

Rgb rgb_values(py::handle color) {
  Rgb out;
  for (long i = 0; i < 3; ++i) {
    double v = PyFloat_AsDouble(item_at(color, i).ptr());
    if (v == -1.0 && PyErr_Occurred()) raise_pending();
    out[i] = v;
  }
  return out;
}

// The counterpart of scale_color on plain doubles. draw_strokes calls it without the GIL, so it
// must make no host calls; DrawError only carries the type and text until the translator runs. A
// channel of 255 at factor 0.3 becomes 76.
Rgb scaled(const Rgb& c, double f) {
  Rgb out;
  for (int i = 0; i < 3; ++i) {
    double v = c[i] * f;
    if (std::isnan(v)) throw DrawError(PyExc_ValueError, "cannot convert float NaN to integer");
    out[i] = std::trunc(v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v));
  }
  return out;
}

cv::Scalar scalar_arg(py::handle color, const char* func) {
  if (color.is_none()) return cv::Scalar();
  // A lone number sets only the first channel; the others stay 0.
  if (is_number(color)) return cv::Scalar(arg_float(color, "color"));
  if (!PyTuple_Check(color.ptr()) && !PyList_Check(color.ptr()))
    throw_cv_arg(func, "Scalar value for argument 'color' is not numeric");
  py::sequence seq = py::reinterpret_borrow<py::sequence>(color);
  // This limit also keeps the index below within the four slots of cv::Scalar. Shorter sequences
  // leave the remaining channels at 0.
  if (seq.size() > 4) throw_cv_arg(func, "Scalar value for argument 'color' is longer than 4");
  cv::Scalar s;
  for (size_t i = 0; i < seq.size(); ++i) {
    py::object v = seq[i];
    if (!is_number(v)) throw_cv_arg(func, "Scalar value for argument 'color' is not numeric");
    s[static_cast<int>(i)] = arg_float(v, "color");
  }
  return s;
}

}  // namespace trazel::viz
