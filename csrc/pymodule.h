// The entry point of every extension module.
//
// pybind11's own PYBIND11_MODULE turns any error raised while the module body
// runs into ImportError("initialization failed"), KeyboardInterrupt and
// SystemExit included. TRAZEL_MODULE hands the importer the original
// exception instead: a Python error travels unchanged, and a C++ exception is
// translated exactly as it would be when raised from a bound function.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace trazel {
namespace py = pybind11;

// Sets the Python error for the exception being handled; returns nullptr so
// that the entry point can hand it straight back to the importer.
inline PyObject* module_init_failed() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (...) {
    namespace d = py::detail;
    if (d::apply_exception_translators(d::get_local_internals().registered_exception_translators))
      return nullptr;
    if (d::apply_exception_translators(d::get_internals().registered_exception_translators))
      return nullptr;
    PyErr_SetString(PyExc_ImportError, "initialization failed");
    return nullptr;
  }
}

}  // namespace trazel

#define TRAZEL_MODULE(name, variable)                                                        \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(trazel_module_def_, name);          \
  static void PYBIND11_CONCAT(trazel_init_, name)(::pybind11::module_&);                     \
  PYBIND11_PLUGIN_IMPL(name) {                                                               \
    PYBIND11_CHECK_PYTHON_VERSION                                                            \
    PYBIND11_ENSURE_INTERNALS_READY                                                          \
    try {                                                                                    \
      auto m = ::pybind11::module_::create_extension_module(                                 \
          PYBIND11_TOSTRING(name), nullptr, &PYBIND11_CONCAT(trazel_module_def_, name));     \
      PYBIND11_CONCAT(trazel_init_, name)(m);                                                \
      return m.ptr();                                                                        \
    } catch (...) {                                                                          \
      return ::trazel::module_init_failed();                                                 \
    }                                                                                        \
  }                                                                                          \
  void PYBIND11_CONCAT(trazel_init_, name)(::pybind11::module_ & (variable))
