// OpenCV's errors as the host's: cv::Exception becomes cv2.error with the
// details cv2 itself records on its error class (a failed allocation becomes
// MemoryError). For the OpenCV modules only.
#pragma once

#include <opencv2/core.hpp>
#include <pybind11/pybind11.h>

namespace trazel {
namespace py = pybind11;

// Sets the interpreter's error for e; call with the GIL held.
inline void set_cv2_error(const cv::Exception& e) {
  if (e.code == cv::Error::StsNoMem) {
    PyErr_SetString(PyExc_MemoryError, e.what());
    return;
  }
  py::object cls = py::module_::import("cv2").attr("error");
  cls.attr("file") = py::str(e.file);
  cls.attr("func") = py::str(e.func);
  cls.attr("line") = py::int_(e.line);
  cls.attr("code") = py::int_(e.code);
  cls.attr("msg") = py::str(e.msg);
  cls.attr("err") = py::str(e.err);
  PyErr_SetString(cls.ptr(), e.what());
}

[[noreturn]] inline void raise_cv2(const cv::Exception& e) {
  set_cv2_error(e);
  throw py::error_already_set();
}

}  // namespace trazel
