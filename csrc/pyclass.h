// Python classes built from C++: torch.nn.Module subclasses, data classes and
// plain classes, plus RAII guards around interpreter context managers.
//
// A class is made at module load with type(name, bases, ns); every method is
// a cpp_function taking `py::object self` first, wrapped as an instance
// method so that attribute lookup binds it like a Python function.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "pyargs.h"

namespace trazel {
namespace py = pybind11;

// The full dotted name of a module being initialised.
inline std::string module_name(const py::module_& m) { return m.attr("__name__").cast<std::string>(); }

inline py::object import_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

// `from module import name`, with the interpreter's ImportError when the
// module lacks the name.
inline py::object from_import(const char* module, const char* name) {
  py::object v = attr_or(py::module_::import(module), name);
  if (!v) throw py::import_error(std::string("cannot import name '") + name + "' from '" + module + "'");
  return v;
}

class ClassBuilder {
 public:
  // bases: a tuple of base classes; empty for a plain class.
  ClassBuilder(py::module_ m, const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr)
      : m_(std::move(m)), name_(name), bases_(std::move(bases)) {
    ns_["__module__"] = py::str(module_name(m_));
    ns_["__qualname__"] = py::str(name_);
    if (doc) ns_["__doc__"] = py::str(doc);
  }

  // An instance method: f(py::object self, ...). Extras are pybind11's
  // py::arg / py::doc annotations; name self in them too.
  template <class F, class... Extra>
  ClassBuilder& method(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(function_name(name)), extra...);
    if (const char* shown = renamed_from(name)) show_as(cf, shown);
    PyObject* bound = PyInstanceMethod_New(cf.ptr());
    if (!bound) throw py::error_already_set();
    ns_[name] = py::reinterpret_steal<py::object>(bound);
    return *this;
  }

  template <class F, class... Extra>
  ClassBuilder& staticmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    ns_[name] = builtins("staticmethod")(cf);
    return *this;
  }

  // f(py::object cls, ...): bound to the class it is called on, subclasses included.
  template <class F, class... Extra>
  ClassBuilder& classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    ns_[name] = builtins("classmethod")(cf);
    return *this;
  }

  // A read-only property: getter(py::object self).
  template <class F>
  ClassBuilder& property(const char* name, F&& getter, const char* doc = nullptr) {
    py::cpp_function cf(std::forward<F>(getter), py::name(name));
    ns_[name] = builtins("property")(cf, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::none());
    return *this;
  }

  ClassBuilder& attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
  }

  py::dict& ns() { return ns_; }

  // Creates the class and publishes it as a module attribute.
  py::object build() {
    py::object cls = builtins("type")(py::str(name_), bases_, ns_);
    m_.attr(name_.c_str()) = cls;
    return cls;
  }

 private:
  // pybind11 treats functions named __init__ or __setstate__ as
  // constructors of its own classes; these are plain Python methods.
  static const char* function_name(const char* name) {
    if (std::strcmp(name, "__init__") == 0) return "__init";
    if (std::strcmp(name, "__setstate__") == 0) return "__setstate";
    return name;
  }
  // The literal name a renamed method is shown under again, or nullptr.
  static const char* renamed_from(const char* name) {
    if (std::strcmp(name, "__init__") == 0) return "__init__";
    if (std::strcmp(name, "__setstate__") == 0) return "__setstate__";
    return nullptr;
  }

  // The name the function shows (__name__, and its signature in __doc__)
  // made `shown` again, a string literal; pybind11's own record, and so its
  // call errors, keep the bound name.
  static void show_as(const py::cpp_function& cf, const char* shown) {
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(cf.ptr())->m_ml;
    std::string bound = def->ml_name;
    std::string doc = def->ml_doc ? def->ml_doc : "";
    if (doc.compare(0, bound.size() + 1, bound + "(") == 0) {
      doc = shown + doc.substr(bound.size());
      char* copy = static_cast<char*>(std::malloc(doc.size() + 1));  // pybind11 frees it with std::free
      if (!copy) throw std::bad_alloc();
      std::memcpy(copy, doc.c_str(), doc.size() + 1);
      std::free(const_cast<char*>(def->ml_doc));
      def->ml_doc = copy;
    }
    def->ml_name = shown;
  }

  static py::object builtins(const char* name) { return py::module_::import("builtins").attr(name); }

  py::module_ m_;
  std::string name_;
  py::tuple bases_;
  py::dict ns_;
};

// A torch.nn.Module subclass.
inline ClassBuilder nn_module_class(py::module_ m, const char* name, const char* doc = nullptr) {
  return ClassBuilder(std::move(m), name, py::make_tuple(import_attr("torch.nn", "Module")), doc);
}

// torch.nn.Module.__init__(self): call first in every module's __init__.
inline void nn_module_init(py::handle self) { import_attr("torch.nn", "Module").attr("__init__")(self); }

// ------------------------------------------------------------ data classes

// Field specs for make_dataclass: (name, type) or (name, type, field(...)).
inline py::tuple dc_field(const char* name, py::object type) { return py::make_tuple(name, std::move(type)); }
inline py::tuple dc_field(const char* name, py::object type, py::object default_value) {
  py::object field = import_attr("dataclasses", "field");
  return py::make_tuple(name, std::move(type), field(py::arg("default") = std::move(default_value)));
}
inline py::tuple dc_field_factory(const char* name, py::object type, py::object factory) {
  py::object field = import_attr("dataclasses", "field");
  return py::make_tuple(name, std::move(type), field(py::arg("default_factory") = std::move(factory)));
}

// dataclasses.make_dataclass with the namespace of `cls` (its methods,
// __post_init__ among them); published as a module attribute.
inline py::object build_dataclass(ClassBuilder& cls_ns, py::module_ m, const char* name, py::list fields,
                                  py::kwargs options = py::kwargs()) {
  py::dict ns = cls_ns.ns();
  py::object mk = import_attr("dataclasses", "make_dataclass");
  py::object cls = mk(py::str(name), fields, py::arg("namespace") = ns, **options);
  cls.attr("__module__") = py::str(module_name(m));
  cls.attr("__qualname__") = py::str(name);
  m.attr(name) = cls;
  return cls;
}

// ------------------------------------------------------------------ guards

// Enters a Python context manager; leaves it on every path.
class PyContext {
 public:
  explicit PyContext(py::object cm) : cm_(std::move(cm)) { cm_.attr("__enter__")(); }
  PyContext(const PyContext&) = delete;
  PyContext& operator=(const PyContext&) = delete;
  ~PyContext() {
    try {
      cm_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("leaving a context");
    }
  }

 private:
  py::object cm_;
};

// Gradient recording off for the guard's lifetime (torch.no_grad()).
class NoGradMode : public PyContext {
 public:
  NoGradMode() : PyContext(import_attr("torch", "no_grad")()) {}
};

// Mixed precision switched off for one device type ("cpu", "cuda").
class AutocastOff : public PyContext {
 public:
  explicit AutocastOff(const std::string& device_type)
      : PyContext(import_attr("torch", "autocast")(py::arg("device_type") = device_type,
                                                   py::arg("enabled") = false)) {}
};

}  // namespace trazel
