// Picture files (encoded in memory, written through a temporary file and one
// atomic replace) and document-relative paths.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pybind11/numpy.h>

#include <optional>
#include <vector>

#include "cverror.h"
#include "geojson.h"

namespace trazel::geoconv {

namespace {

// A C-contiguous (H, W, 3) uint8 array: the common picture, encoded natively.
bool is_rgb8(py::handle img) {
  if (!py::isinstance<py::array>(img)) return false;
  py::array a = py::reinterpret_borrow<py::array>(img);
  return a.dtype().is(py::dtype::of<uint8_t>()) && a.ndim() == 3 && a.shape(2) == 3 && a.shape(0) > 0 &&
         a.shape(1) > 0;
}

// Encodes an RGB8 picture; false when the encoder reports failure.
bool encode_rgb8(py::handle img, const std::string& ext, std::vector<uchar>& buf) {
  auto a = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(img);
  if (!a) raise_pending();
  const int h = static_cast<int>(a.shape(0)), w = static_cast<int>(a.shape(1));
  bool ok = false;
  std::optional<cv::Exception> error;
  {
    py::gil_scoped_release nogil;
    try {
      cv::Mat rgb(h, w, CV_8UC3, const_cast<uint8_t*>(a.data()));
      cv::Mat bgr;
      cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
      ok = cv::imencode(ext, bgr, buf);
    } catch (const cv::Exception& e) {
      error = e;
    }
  }
  if (error) raise_cv2(*error);
  return ok;
}

// Any other array goes through cv2 itself, so its own errors reach the caller.
py::object encode_other(py::handle img, const std::string& ext) {
  py::object cv2 = G("cv2");
  py::object bgr = cv2.attr("cvtColor")(img, cv2.attr("COLOR_RGB2BGR"));
  py::tuple res = cv2.attr("imencode")(ext, bgr);
  if (!truth(res[0])) return py::none();
  return res[1].attr("tobytes")();
}

}  // namespace

void write_image(py::object img, py::object path) {
  py::object p = as_path(path);
  p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  const std::string ext = py::str(p.attr("suffix")).cast<std::string>();
  py::object data;
  if (is_rgb8(img)) {
    std::vector<uchar> buf;
    if (encode_rgb8(img, ext, buf)) data = py::bytes(reinterpret_cast<const char*>(buf.data()), buf.size());
  } else {
    data = encode_other(img, ext);
  }
  if (!data || data.is_none()) raise_converter("cannot encode " + py::str(path).cast<std::string>());
  py::object tmp = as_path(py::str(p) + py::str(".tmp"));
  tmp.attr("write_bytes")(data);
  G("os").attr("replace")(tmp, p);
}

py::str relpath(py::object path, py::object root) {
  py::object p = as_path(path).attr("resolve")();
  py::object r = as_path(root).attr("resolve")();
  try {
    py::object rel = G("os").attr("path").attr("relpath")(p, r);
    return py::str(import_attr("pathlib", "PurePath")(rel).attr("as_posix")());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  return py::str(p.attr("as_posix")());
}

}  // namespace trazel::geoconv
