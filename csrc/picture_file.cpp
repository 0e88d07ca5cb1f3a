// Picture files: a temporary file beside the target and one rename, or a
// plain write in place where the path is no file to replace.
#include "picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "pyargs.h"

namespace trazel::picture {

namespace {

using Step = WriteFailure::Step;

// A signal's Python handler raised while a system call waited: its
// exception is pending.
struct Interrupted {};

// A signal interrupted a system call: its Python handler runs now (on the
// main thread); the call is then retried unless the handler raised.
void after_signal() {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw Interrupted{};
}

int open_file(const std::string& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
    after_signal();
  }
}

void write_all(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EINTR) {
      after_signal();
    } else {
      throw WriteFailure{errno, Step::write_bytes, {}};
    }
  }
}

// Writes the bytes to the open file and closes it, also when writing fails.
void write_and_close(int fd, const unsigned char* data, size_t size) {
  try {
    write_all(fd, data, size);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw WriteFailure{errno, Step::write_bytes, {}};
}

// The path as a plain write has it: the file is created, or truncated and
// written in place; a pipe or device takes the bytes.
void write_in_place(const std::string& file, const unsigned char* data, size_t size) {
  const int fd = open_file(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) throw WriteFailure{errno, Step::open_target, {}};
  write_and_close(fd, data, size);
}

// A pipe, device or socket: no file that a rename could replace.
bool written_in_place(mode_t mode) {
  return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
}

// The folder refuses a new file or a rename in it, though it may let an
// existing file be written.
bool folder_refuses(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// A temporary file's name beside the file named `base`, for the random
// `tag` of 8 characters: ".<start of base>.<tag>.tmp", exactly as long as
// base, keeping whole UTF-8 characters of it. A base of 14 bytes or less
// leaves no room for its start: ".<tag>.tmp" then has 13 bytes, within the
// smallest name limit that POSIX allows. Either fits wherever base fits.
std::string temp_name(const std::string& base, const char* tag) {
  constexpr size_t kAround = 14;  // the two dots, the tag and ".tmp"
  size_t keep = base.size() > kAround ? base.size() - kAround : 0;
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  if (keep == 0) return std::string(".") + tag + ".tmp";
  return "." + base.substr(0, keep) + "." + tag + ".tmp";
}

// Creates a new temporary file beside `file`, named into `temp`.
int create_temp(const std::string& file, std::string& temp) {
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(rd()));
    temp = dir + temp_name(base, tag);
    const int fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The bytes to a temporary file, renamed over `file`, with the permission
// bits `keep` of the file it replaces. Returns 0, or the errno by which the
// folder refused the temporary file or the rename, with nothing left behind.
int replace_file(const std::string& file, std::optional<mode_t> keep, const unsigned char* data, size_t size) {
  std::string temp;
  const int fd = create_temp(file, temp);
  if (fd < 0) {
    if (folder_refuses(errno)) return errno;
    throw WriteFailure{errno, Step::create_temp, temp};
  }
  try {
    if (keep) ::fchmod(fd, *keep);
    write_and_close(fd, data, size);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    if (folder_refuses(err)) return err;
    throw WriteFailure{err, Step::replace, temp};
  }
  return 0;
}

void store(const std::string& file, Link link, const unsigned char* data, size_t size) {
  struct stat st;
  const bool exists = (link == Link::follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st)) == 0;
  if (exists && written_in_place(st.st_mode)) return write_in_place(file, data, size);
  std::optional<mode_t> keep;
  if (exists && S_ISREG(st.st_mode)) keep = st.st_mode & 07777;
  const int refused = replace_file(file, keep, data, size);
  if (refused == 0) return;
  // Written in place, a file would be lost to a write that fails part-way,
  // and a link would have its target written.
  if (exists && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) throw WriteFailure{refused, Step::refused, {}};
  write_in_place(file, data, size);
}

// The file that writing to `path` changes: with links followed, the target
// of a symbolic link.
std::string file_written(py::handle path, Link link) {
  py::module_ os = py::module_::import("os");
  py::object target = link == Link::follow && truth(os.attr("path").attr("islink")(path))
                          ? os.attr("path").attr("realpath")(path)
                          : py::reinterpret_borrow<py::object>(path);
  return os.attr("fsencode")(target).cast<std::string>();
}

}  // namespace

std::optional<WriteFailure> write_file(py::handle path, const void* data, size_t size, Link link) {
  const std::string file = file_written(path, link);
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::optional<WriteFailure> failed;
  bool interrupted = false;
  {
    py::gil_scoped_release nogil;
    try {
      store(file, link, bytes, size);
    } catch (const WriteFailure& f) {
      failed = f;
    } catch (const Interrupted&) {
      interrupted = true;
    }
  }
  if (interrupted) raise_pending();
  return failed;
}

void raise_os_error(int err, py::handle file, py::handle file2) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, file.ptr(), file2.ptr());
  raise_pending();
}

}  // namespace trazel::picture
