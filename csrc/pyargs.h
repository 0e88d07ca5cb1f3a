// Argument conversion and error sentences shared by every extension module.
//
// Two regimes:
//  * function arguments (arg_*): an integer or float argument accepts any real
//    number (an integer truncates a fraction) and refuses anything else, text
//    included, with a type error before any work; dict/list/tuple/str must be
//    exactly of that kind; a boolean is the value's truth value.
//  * configuration values (cfg_*): converted the way the host's int(), float(),
//    str(), list() do, so text that spells a number is accepted.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace trazel {
namespace py = pybind11;

// ---------------------------------------------------------------- messages

inline std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

// The host's repr of a value: 'M', 0.0, -0.0, inf, nan.
inline std::string repr_of(py::handle v) { return py::repr(v).cast<std::string>(); }

// A shape written as a Python tuple: (9, 4), (5,), ().
template <class Seq>
std::string shape_str(const Seq& dims) {
  std::string s = "(";
  size_t n = 0;
  for (auto d : dims) {
    if (n++) s += ", ";
    s += std::to_string(static_cast<long long>(d));
  }
  if (n == 1) s += ",";
  return s + ")";
}

// A key list sorted and written as a Python list: ['a', 'b'].
inline std::string sorted_keys_str(const std::vector<std::string>& keys) {
  py::list l;
  for (const auto& k : keys) l.append(py::str(k));
  l.attr("sort")();
  return repr_of(l);
}

[[noreturn]] inline void raise_value(const std::string& msg) { throw py::value_error(msg); }
[[noreturn]] inline void raise_type(const std::string& msg) { throw py::type_error(msg); }
[[noreturn]] inline void raise_key(const std::string& msg) { throw py::key_error(msg); }
[[noreturn]] inline void raise_index(const std::string& msg) { throw py::index_error(msg); }

// Raises the pending interpreter error (after a failed C-API call).
[[noreturn]] inline void raise_pending() { throw py::error_already_set(); }

// True when a Python exception is an ordinary error (Exception), not a
// request to stop (SystemExit, KeyboardInterrupt, GeneratorExit).
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

[[noreturn]] inline void raise_kind(const char* name, const char* kind, py::handle got) {
  raise_type(std::string(name) + " must be " + kind + ", got " + type_name(got));
}

// ------------------------------------------------- function arguments

// A real number: anything with a numeric conversion except text and bytes.
inline bool is_number(py::handle v) {
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) return false;
  return PyNumber_Check(v.ptr()) != 0 && !PyComplex_Check(v.ptr());
}

inline void require_number(py::handle v, const char* name) {
  if (!is_number(v)) raise_kind(name, "a real number", v);
}

// An integer argument as a Python int: floats truncate; inf and NaN raise the
// errors that int() raises.
inline py::int_ arg_pyint(py::handle v, const char* name) {
  require_number(v, name);
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) raise_pending();
  return py::reinterpret_steal<py::int_>(r);
}

// A Python int clamped into int64 (for sizes and counts).
inline int64_t clamp_int64(py::handle pyint) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(pyint.ptr(), &overflow);
  if (overflow > 0) return std::numeric_limits<int64_t>::max();
  if (overflow < 0) return std::numeric_limits<int64_t>::min();
  if (x == -1 && PyErr_Occurred()) raise_pending();
  return x;
}

inline int64_t arg_int(py::handle v, const char* name) { return clamp_int64(arg_pyint(v, name)); }

inline double arg_float(py::handle v, const char* name) {
  require_number(v, name);
  double x = PyFloat_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) raise_pending();
  return x;
}

inline bool truth(py::handle v) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) raise_pending();
  return t != 0;
}

inline py::dict arg_dict(py::handle v, const char* name) {
  if (!PyDict_CheckExact(v.ptr())) raise_kind(name, "a dict", v);
  return py::reinterpret_borrow<py::dict>(v);
}
inline py::list arg_list(py::handle v, const char* name) {
  if (!PyList_CheckExact(v.ptr())) raise_kind(name, "a list", v);
  return py::reinterpret_borrow<py::list>(v);
}
inline py::tuple arg_tuple(py::handle v, const char* name) {
  if (!PyTuple_CheckExact(v.ptr())) raise_kind(name, "a tuple", v);
  return py::reinterpret_borrow<py::tuple>(v);
}
inline std::string arg_str(py::handle v, const char* name) {
  if (!PyUnicode_CheckExact(v.ptr())) raise_kind(name, "a str", v);
  return v.cast<std::string>();
}

// The same kinds where None is also allowed: None comes back as None.
inline py::object arg_dict_or_none(py::handle v, const char* name) {
  if (v.is_none()) return py::none();
  return arg_dict(v, name);
}

// --------------------------------------------- configuration values

// int(v): ints unchanged, floats truncated, text parsed.
inline py::int_ cfg_pyint(py::handle v) {
  if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::int_>(v);
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) raise_pending();
  return py::reinterpret_steal<py::int_>(r);
}
inline int64_t cfg_int(py::handle v) { return clamp_int64(cfg_pyint(v)); }

// float(v): floats unchanged, text parsed.
inline double cfg_float(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  PyObject* r = PyNumber_Float(v.ptr());
  if (!r) raise_pending();
  double x = PyFloat_AS_DOUBLE(r);
  Py_DECREF(r);
  return x;
}

// str(v): text unchanged, anything else its text form.
inline py::str cfg_str(py::handle v) {
  if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
  return py::str(v);
}

// list(v): a new list of the items of any iterable.
inline py::list cfg_list(py::handle v) {
  PyObject* r = PySequence_List(v.ptr());
  if (!r) raise_pending();
  return py::reinterpret_steal<py::list>(r);
}

// --------------------------------------------------------- lookups

// d[key] with the host's KeyError (the key's repr) when it is missing.
inline py::object item(py::handle mapping, const char* key) {
  return py::reinterpret_borrow<py::object>(mapping)[py::str(key)];
}

// getattr(obj, name, fallback): only an AttributeError counts as absent,
// any other error propagates (pybind11's getattr swallows them all). The
// default fallback is a null object, false in a test.
inline py::object attr_or(py::handle obj, const char* name, py::object fallback = py::object()) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
  PyErr_Clear();
  return fallback;
}

// A caller's list copied before a loop whose body runs Python code (a
// property, __index__, __float__): code that changes the list would leave a
// range-for over it reading freed items.
inline py::list list_snapshot(const py::list& l) {
  PyObject* copy = PyList_GetSlice(l.ptr(), 0, PyList_GET_SIZE(l.ptr()));
  if (!copy) raise_pending();
  return py::reinterpret_steal<py::list>(copy);
}

// tuple(seq): the items of any sequence, fixed for the rest of the call.
inline py::tuple tuple_snapshot(py::handle seq) {
  PyObject* t = PySequence_Tuple(seq.ptr());
  if (!t) raise_pending();
  return py::reinterpret_steal<py::tuple>(t);
}

// mapping.get(key, fallback) for any mapping; exact dicts are read directly.
inline py::object mapping_get(py::handle mapping, const char* key, py::object fallback = py::none()) {
  py::str k(key);
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
    if (!v && PyErr_Occurred()) raise_pending();
    return v ? py::reinterpret_borrow<py::object>(v) : fallback;
  }
  return mapping.attr("get")(k, fallback);
}

// The iterator's next item into out; false at its end. An error the
// iterator raises propagates.
inline bool next_item(py::handle iter, py::object& out) {
  PyObject* x = PyIter_Next(iter.ptr());
  if (!x) {
    if (PyErr_Occurred()) raise_pending();
    return false;
  }
  out = py::reinterpret_steal<py::object>(x);
  return true;
}

// `a, b, ... = value`: exactly n items, with the host's unpacking errors;
// reads at most n + 1 items of an iterator.
inline std::vector<py::object> unpack_exact(py::handle value, size_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
    PyErr_Clear();
    raise_type("cannot unpack non-iterable " + type_name(value) + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  while (PyObject* x = PyIter_Next(iter.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(x);
    if (items.size() == n) raise_value("too many values to unpack (expected " + std::to_string(n) + ")");
    items.push_back(std::move(item));
  }
  if (PyErr_Occurred()) raise_pending();
  if (items.size() < n)
    raise_value("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                std::to_string(items.size()) + ")");
  return items;
}

}  // namespace trazel
