// Files the system puts into a project, as the modules see them: checked
// names, the directories the system makes, the one writer, and the private
// directories in which outside libraries read and write by name.
//
// Rules of use
// 1. Everything here needs the interpreter lock (it raises Python errors and
//    asks the settings and `tempfile`); it releases the lock itself around
//    the file work. The plain POSIX work below it is files.hpp.
// 2. Errors name the path the user knows (the project path), never a
//    descriptor or a private path.
// 3. The directories the user configures (the project, the build directory,
//    the result store's root) are followed, once, when an operation opens
//    them; the directories the system makes inside the build directory are
//    walked from its descriptor one name at a time, and a link there is
//    followed only when its owner is this user or root.
#pragma once

#include "common/files.hpp"
#include "common/gil.hpp"
#include "common/objects.hpp"

#include <functional>
#include <string>

namespace vl::files {

// The OSError subclass the interpreter raises for `error`, naming `path` (a
// text or path object) by its text, as open() does.
[[noreturn]] void raise_os_error(int error, PyObject* path);
[[noreturn]] void raise_os_error(int error, const std::string& path);

// try_write_lock, waiting for it without the interpreter lock. When a signal
// interrupts the wait, the interpreter's signal handlers run; an exception
// from one ends the wait (PyErrSet).
int wait_for_write_lock(const LockFd& fd);

// ---------------------------------------------------------------------------
// Names

// Why the text `name` cannot be one entry of a directory by itself ("it is
// empty", "it names a directory", "it holds a path separator", "it holds a
// NUL character", "the file system cannot encode it"), or nullptr when it
// can. A lone surrogate is a character like any other: a name holding one
// is a file name exactly when the file-system encoding gives it bytes (as it
// does for the undecodable bytes that os.fsdecode turns into surrogates).
const char* file_name_fault(PyObject* name);

// A file of the project: the path the user knows (for messages) and its
// entry name in its directory.
struct ProjectFile {
  Ref path;
  std::string name;
};
// `directory / (stem + suffix)`, refused with ValueError "<what> <stem!r>
// cannot be used as a file name in <directory>: <fault>." unless the text
// `stem` names one entry by itself: a name must not choose where a file
// lands. A link at the name is no reason to refuse it: the writer replaces
// the link itself and never follows it.
ProjectFile project_file(PyObject* directory, PyObject* stem, const char* suffix, const char* what);

// ---------------------------------------------------------------------------
// Directories

// The project's build directory as the settings give it now.
Ref build_directory();

// Opens the directory at `path` (a path object or text) that the user
// configured: a link on the way or at its end is followed now, once; its
// entries are then reached relative to the descriptor. OSError naming `path`.
Fd open_project_directory(PyObject* path);

// Opens `directory` for an operation, making it and its missing parents as
// `mkdir -p` would. Where it lies inside `build_dir`, only the build
// directory is followed as configured; each name below it is made and
// opened one at a time, and a link there is followed only when this user or
// root owns it (PermissionError naming the link otherwise). Anywhere else it
// is the user's configuration and followed.
Fd open_output_directory(PyObject* build_dir, PyObject* directory);
// The same without making anything: false when a directory on the way is missing.
bool open_existing_output_directory(PyObject* build_dir, PyObject* directory, Fd& fd);

// ---------------------------------------------------------------------------
// Writing

// Puts the bytes-like `data` at `file` in the directory open as `dir` through
// the one writer, with the mode open(2) would give a new file there: a link
// at the name is replaced, never followed, and nothing is half-written.
// OSError naming the file's path.
void put_bytes(int dir, const ProjectFile& file, PyObject* data, Flush flush);

// A private directory for one operation: a directory of this process's own,
// for an outside library that opens files by name and follows links on the
// way (the layout library turns even a /proc/self/fd path back into the
// name it points at). It lies in the build directory when that directory
// and every one above it can be changed by no other user (owned by this
// user or root, writable by others only when sticky and by their group only
// when sticky or when the group is the owner's alone: then it is on the
// outputs' own file system and a file comes into place by a rename), else
// in the system's temporary directory (`tempfile.gettempdir()`, which
// honours TMPDIR) when that one passes; otherwise the operation is refused
// with PermissionError naming both. A process keeps one per parent, locked
// for its life, and empties it after each operation; each operation walks
// its path again and leaves it for a new place when it no longer passes or
// its file system no longer takes writes. One that a killed process left is
// removed by the next process that makes one there. A Workspace belongs to
// the process that made it: in a forked child its calls raise OSError, and
// its destructor leaves it alone.
class Workspace {
 public:
  // For the project whose build directory is `build_dir` (a path or text).
  explicit Workspace(PyObject* build_dir);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  int fd() const noexcept;
  // Calls `work` with the path of the entry `name` (for the outside library
  // to read or write). An exception from it names `shown`, the project path
  // the user knows, wherever it named that path (and the temporary
  // directory, where the private directory lies there); KeyboardInterrupt,
  // SystemExit and GeneratorExit pass unchanged.
  void use(const std::string& name, PyObject* shown, const std::function<void(const std::string& path)>& work) const;
  // Puts the file `name` that a library wrote here at the entry `entry` of
  // `dir`, once the file shows it is whole by its format (told from `name`,
  // as the library tells it; `check_whole`), as a file made there: the
  // directory's group where it is set-group-ID, the mode the one writer
  // gives. By a rename where both lie on one file system, else copied
  // through the one writer. False when there is no such file (nothing is
  // put); OSError naming `shown` when it cannot be put, or when the library
  // cut its write short (the project's file is left as it was).
  bool publish(const std::string& name, int dir, const std::string& entry, PyObject* shown, Flush flush) const;
  // Makes the regular file open as `source` (the entry `source_name` of
  // `source_dir`) the entry `name` here, for a library to read: the same
  // file where the file system allows, else a copy. OSError naming `shown`.
  void bring_in(int source_dir, const std::string& source_name, int source, const std::string& name,
                PyObject* shown) const;

  struct Directory;

 private:
  Directory* directory_;  // checked out of the process's own for this operation
};

// Has an outside library write a file by name and puts that file into the
// project: `write` gets the path of `file_name` in a workspace of the
// project of `build_dir` (the library tells the format from that name), and
// the file it wrote is put at the entry `name` of `dir` (`Workspace::publish`),
// flushed as `flush` says. Raises OSError naming `shown` (the project path
// the user knows) when it cannot be.
void put_library_file(PyObject* build_dir, int dir, const std::string& name, PyObject* shown,
                      const std::string& file_name, const std::function<void(const std::string& path)>& write,
                      Flush flush);
// The same for a library that may write no file at all: false then, and
// nothing is put.
bool put_library_file_if_written(PyObject* build_dir, int dir, const std::string& name, PyObject* shown,
                                 const std::string& file_name,
                                 const std::function<void(const std::string& path)>& write, Flush flush);

}  // namespace vl::files
