// Picture files (encoded in memory, written as picture_file.h writes every
// picture) and document-relative paths.
#include <opencv2/core.hpp>
#include <pybind11/numpy.h>

#include <vector>

#include "cverror.h"
#include "geojson.h"
#include "picture_file.h"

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

// The bytes to the picture file (see picture::write_file), which takes the
// place of a symbolic link at the path, as a rename does: a picture goes
// into its own folder only. A failure raises the OSError that the steps of
// a plain replace would give: the temporary file named where creating it
// failed, it and the target where the rename failed, the target where it is
// opened in place or the folder refuses to replace it.
void store_bytes(const void* data, size_t size, py::handle path) {
  py::object p = as_path(path);
  const auto failed = picture::write_file(p, data, size, picture::Link::replace);
  if (!failed) return;
  using Step = picture::WriteFailure::Step;
  py::object temp = G("os").attr("fsdecode")(py::bytes(failed->temp));
  switch (failed->step) {
    case Step::create_temp:
      picture::raise_os_error(failed->err, temp);
    case Step::replace:
      picture::raise_os_error(failed->err, temp, py::str(p));
    case Step::open_target:
    case Step::refused:
      picture::raise_os_error(failed->err, py::str(p));
    case Step::write_bytes:
      break;
  }
  picture::raise_os_error(failed->err);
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
  store_bytes(e.bytes.data(), e.bytes.size(), path);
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
  py::memoryview view(data);  // the bytes cv2 gave, read in place
  const Py_buffer* bytes = PyMemoryView_GET_BUFFER(view.ptr());
  store_bytes(bytes->buf, static_cast<size_t>(bytes->len), path);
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
