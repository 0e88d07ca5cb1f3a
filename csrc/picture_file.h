// Picture files written whole, the one way every picture of the package is
// written: a reader of the file sees its old content or all of the new
// bytes, never a part, and concurrent writers of one folder do not meet.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>

namespace trazel::picture {
namespace py = pybind11;

// The system call that failed a write, with its errno.
struct WriteFailure {
  enum class Step {
    create_temp,  // creating the temporary file
    write_bytes,  // writing or closing a file
    replace,      // renaming the temporary file over the target
    open_target,  // opening the target itself, to write it in place
    refused,      // the folder refuses the temporary file or the rename beside a file that stays
  };
  int err;
  Step step;
  std::string temp;  // the temporary file's path (create_temp, replace)
};

// What a symbolic link at the path gets: the bytes go to the file it points
// to (as a plain write of the path does), or the picture takes its place (as
// a rename does), so that nothing is written outside the link's folder.
enum class Link { follow, replace };

// Writes `size` bytes to the file that the path object `path` names, with
// the GIL released:
//  - a pipe, a device or a socket at the path (behind a link that is
//    followed too) is written in place, as a plain write does;
//  - anything else (a regular file, nothing yet, a folder, a link that is
//    replaced) is replaced: the bytes go to a new temporary file beside it,
//    under a name unique to the call and no longer than the target's, which
//    one rename then puts in the target's place. An existing file keeps its
//    permission bits; a failure removes the temporary file and leaves the
//    target as it was;
//  - where the folder refuses the temporary file or the rename (its
//    permissions, a read-only file system), a file or link at the path
//    stays as it was and the write fails (refused); nothing there, or a
//    folder, is opened in place, which fails as a plain write does.
// Returns the failed call, if any. A signal that interrupts a wait (on a
// pipe) runs its Python handler: the call is retried, unless the handler
// raised (KeyboardInterrupt), whose exception then propagates.
std::optional<WriteFailure> write_file(py::handle path, const void* data, size_t size, Link link);

// Raises the OSError of errno `err` (FileNotFoundError, ... by the errno),
// naming the files given.
[[noreturn]] void raise_os_error(int err, py::handle file = py::handle(), py::handle file2 = py::handle());

}  // namespace trazel::picture
