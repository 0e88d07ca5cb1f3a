// Picture files (encoded in memory, written through a temporary file and one
// atomic replace) and document-relative paths.
#include <opencv2/core.hpp>
#include <pybind11/numpy.h>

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

// Any other array goes through cv2 itself, so its own errors reach the caller.
py::object encode_other(py::handle img, const std::string& ext) {
  py::object cv2 = G("cv2");
  py::object bgr = cv2.attr("cvtColor")(img, cv2.attr("COLOR_RGB2BGR"));
  py::tuple res = cv2.attr("imencode")(ext, bgr);
  if (!truth(res[0])) return py::none();
  return res[1].attr("tobytes")();
}

// The bytes to the temporary file, then one atomic replace of the target.
// When either step fails (a full disk, a folder at the target, an
// interrupt), the temporary file is removed if it can be, and the failure
// propagates unchanged.
void store_bytes(py::handle data, py::handle path) {
  py::object p = as_path(path);
  py::object tmp = as_path(py::str(p) + py::str(".tmp"));
  try {
    tmp.attr("write_bytes")(data);
    G("os").attr("replace")(tmp, p);
  } catch (py::error_already_set&) {
    try {
      tmp.attr("unlink")(py::arg("missing_ok") = true);
    } catch (py::error_already_set&) {  // left in place; the write's own failure is the one reported
    }
    throw;
  }
}

[[noreturn]] void raise_cannot_encode(py::handle path) {
  raise_converter("cannot encode " + py::str(path).cast<std::string>());
}

}  // namespace

py::object native_rgb8(py::handle img) {
  if (!is_rgb8(img)) return py::none();
  auto a = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(img);
  if (!a) raise_pending();
  return std::move(a);
}

void make_parent_dir(py::handle path) {
  as_path(path).attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
}

void store_encoded(const Encoded& e, py::handle path) {
  if (e.error) {
    try {
      std::rethrow_exception(e.error);
    } catch (const cv::Exception& cv) {
      raise_cv2(cv);
    }
  }
  if (!e.ok) raise_cannot_encode(path);
  store_bytes(py::memoryview::from_memory(e.bytes.data(), static_cast<py::ssize_t>(e.bytes.size())), path);
}

void write_image(py::object img, py::object path) {
  make_parent_dir(path);
  const std::string ext = py::str(as_path(path).attr("suffix")).cast<std::string>();
  py::object native = native_rgb8(img);
  if (!native.is_none()) {
    auto a = py::reinterpret_borrow<py::array_t<uint8_t>>(native);
    Encoded e;
    {
      py::gil_scoped_release nogil;
      e = encode_rgb8(a.data(), static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), ext);
    }
    store_encoded(e, path);
    return;
  }
  py::object data = encode_other(img, ext);
  if (data.is_none()) raise_cannot_encode(path);
  store_bytes(data, path);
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
