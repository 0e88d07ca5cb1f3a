// Pictures to and from files: encoded and decoded in memory, written and
// read whole as bytes, so that any path the platform accepts works.
#include <opencv2/imgcodecs.hpp>

#include <climits>

#include "picture_file.h"
#include "viz.h"

namespace trazel::viz {

namespace {

py::object path_of(py::handle path) { return py::module_::import("pathlib").attr("Path")(path); }

// Raises `type` with host text, so that a file name that is not valid UTF-8
// (surrogate escapes) is reported as it is.
[[noreturn]] void raise_text(PyObject* type, const py::str& msg) {
  PyErr_SetObject(type, msg.ptr());
  raise_pending();
}

// Host text as UTF-8, with the host's UnicodeEncodeError where it has none.
std::string utf8_of(py::handle text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) raise_pending();
  return std::string(s, static_cast<size_t>(n));
}

// The encoded picture to its file, through a symbolic link as a plain
// write goes, with the OSError that a plain write of the path would give:
// open and rename failures name the path.
void write_encoded(const py::object& p, const std::vector<uchar>& buf) {
  const auto failed = picture::write_file(p, buf.data(), buf.size(), picture::Link::follow);
  if (!failed) return;
  if (failed->step == picture::WriteFailure::Step::write_bytes) picture::raise_os_error(failed->err);
  picture::raise_os_error(failed->err, py::str(p));
}

}  // namespace

py::object save_rgb(py::object path, py::object img) {
  py::object p = path_of(path);
  p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  std::string ext = utf8_of(p.attr("suffix"));
  if (ext.empty()) ext = ".png";
  py::array bgr = to_bgr(img);
  py::object keep;
  cv::Mat mat = mat_over(bgr, "imencode", "img", false, &keep);
  std::vector<uchar> buf;
  bool ok = false;
  nogil([&] { ok = cv::imencode(ext, mat, buf); });
  if (!ok) raise_text(PyExc_OSError, py::str("cv2 could not encode {}").format(p));
  write_encoded(p, buf);
  return p;
}

py::array load_rgb(py::object path) {
  py::object p = path_of(path);
  py::module_ np = py::module_::import("numpy");
  py::array raw = np.attr("fromfile")(py::str(p), py::arg("dtype") = np.attr("uint8"));
  if (raw.size() > INT_MAX) raise_text(PyExc_ValueError, py::str("load_rgb: {} is over 2 GiB").format(p));
  const cv::Mat bytes(1, static_cast<int>(raw.size()), CV_8UC1, const_cast<void*>(raw.data()));
  cv::Mat decoded;
  nogil([&] { decoded = cv::imdecode(raw.size() ? bytes : cv::Mat(), cv::IMREAD_COLOR); });
  if (decoded.empty()) raise_text(PyExc_OSError, py::str("cv2 could not decode {}").format(p));
  py::array_t<uint8_t> out({static_cast<py::ssize_t>(decoded.rows), static_cast<py::ssize_t>(decoded.cols),
                            py::ssize_t(3)});
  cv::Mat rgb = mat_over(out, "cvtColor", "dst", true);
  const uchar* buffer = rgb.data;
  nogil([&] { cv::cvtColor(decoded, rgb, cv::COLOR_BGR2RGB); });
  if (rgb.data != buffer) throw std::logic_error("cvtColor did not write into the result array");
  return std::move(out);
}

}  // namespace trazel::viz
