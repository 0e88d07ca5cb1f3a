// Pictures to and from files: encoded and decoded in memory, written and
// read whole as bytes, so that any path the platform accepts works.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <random>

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

// The file that writing to `p` would change: the target of a symbolic link.
std::string target_file(const py::object& p) {
  py::module_ os = py::module_::import("os");
  py::object target = truth(os.attr("path").attr("islink")(p)) ? os.attr("path").attr("realpath")(p) : p;
  return os.attr("fsencode")(target).cast<std::string>();
}

// A failed system call, reported as the OSError that a plain write to the
// target would give.
struct WriteFailure {
  int err;
  bool names_file;  // open and rename errors name the file; write errors do not
};

int create_sibling(const std::string& target, std::string& tmp) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(rd()));
    tmp = dir + "." + base + "." + tag + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void write_all(int fd, const std::vector<uchar>& buf) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WriteFailure{errno, false};
    done += static_cast<size_t>(n);
  }
}

// Writes buf to the path as a plain write does: the file is created, or
// truncated and written in place; a pipe or device takes the bytes.
void write_in_place(const std::string& target, const std::vector<uchar>& buf) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw WriteFailure{errno, true};
  try {
    write_all(fd, buf);
  } catch (const WriteFailure&) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw WriteFailure{errno, false};
}

// The folder refuses a new file or a rename in it, though it may let an
// existing file be written; or the temporary file's longer name exceeds the
// file system's limit, which the target's own name may not.
bool folder_refuses(int err) { return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG; }

// Writes buf beside the target and renames it over the target, so that the
// target holds either its old content or all of the new bytes; a failure
// leaves no temporary file. An existing target keeps its permission bits.
// False, with nothing written, when the folder refuses the temporary file
// or the rename.
bool replace_with(const std::string& target, const std::vector<uchar>& buf) {
  std::string tmp;
  const int fd = create_sibling(target, tmp);
  if (fd < 0) {
    if (folder_refuses(errno)) return false;
    throw WriteFailure{errno, true};
  }
  try {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    write_all(fd, buf);
    if (::close(fd) != 0) throw WriteFailure{errno, false};
  } catch (const WriteFailure&) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (folder_refuses(err)) return false;
    throw WriteFailure{err, true};
  }
  return true;
}

// Only a regular file, or a path where nothing is yet, is replaced through a
// temporary file: a pipe, device or socket (also behind a link) is written
// as it is, and so is a file in a folder that takes no new file.
void store(const std::string& target, const std::vector<uchar>& buf) {
  struct stat st;
  const bool special = ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  if (special || !replace_with(target, buf)) write_in_place(target, buf);
}

void write_encoded(const py::object& p, const std::vector<uchar>& buf) {
  const std::string target = target_file(p);
  std::optional<WriteFailure> failed;
  nogil([&] {
    try {
      store(target, buf);
    } catch (const WriteFailure& f) {
      failed = f;
    }
  });
  if (!failed) return;
  errno = failed->err;
  if (failed->names_file) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(p).ptr());
  else PyErr_SetFromErrno(PyExc_OSError);
  raise_pending();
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
