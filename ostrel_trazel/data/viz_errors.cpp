// Errors of the drawing core and their translation into the host's
// exceptions: DrawError as its built-in class, cv::Exception as cv2.error
// with the details cv2 itself records on the class.
#include <climits>
#include <cmath>

#include "cverror.h"
#include "viz.h"

namespace trazel::viz {

double round_even(double v) {
  if (std::isnan(v)) throw DrawError(PyExc_ValueError, "cannot convert float NaN to integer");
  if (std::isinf(v)) throw DrawError(PyExc_OverflowError, "cannot convert float infinity to integer");
  return std::nearbyint(v);  // the default rounding mode: ties to even
}

int clamp_int(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void throw_cv_arg(const char* func, const std::string& what) {
  throw cv::Exception(cv::Error::StsBadArg, what, func, "", -1);
}

int cv_coord(double v, const char* func, const char* arg, int index) {
  double r = round_even(v);
  if (r > INT_MAX || r < INT_MIN)
    throw_cv_arg(func, std::string("Can't parse '") + arg + "'. Sequence item with index " + std::to_string(index) +
                           " has a wrong type");
  return static_cast<int>(r);
}

void register_translators() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const DrawError& e) {
      PyErr_SetString(e.type, e.msg.c_str());
    } catch (const cv::Exception& e) {
      try {
        set_cv2_error(e);
      } catch (py::error_already_set& err) {
        err.restore();
      }
    }
  });
}

}  // namespace trazel::viz
