// The one writer of the files the system puts into a project (files.hpp,
// writer.cpp), as the modules see it: bytes put at a project file, a file
// an outside library writes by name put into the project, and the wait for
// a write lock by which saves take turns. Needs the interpreter lock, which
// it lets go of around the file work; errors name the path the user knows
// (the project path), never a descriptor or a private path.
#pragma once

#include "common/file_names.hpp"
#include "common/files.hpp"
#include "common/objects.hpp"

#include <functional>
#include <string>

namespace vl::files {

// write_lock (files.hpp), waiting for it without the interpreter lock. When
// a signal interrupts the wait, the interpreter's signal handlers run; an
// exception from one ends the wait (PyErrSet).
int wait_for_write_lock(const LockFd& fd);

// Puts the bytes-like `data` at `file` in the directory open as `dir` through
// the one writer, with the mode open(2) would give a new file there: a link
// at the name is replaced, never followed, and nothing is half-written.
// OSError naming the file's path.
void put_bytes(int dir, const ProjectFile& file, Borrowed data, Flush flush);

// Has an outside library write a file by name and puts that file into the
// project: `write` gets the path of `file_name` in a workspace of the
// project of `build_dir` (workspace.hpp; the library tells the format from
// that name), and the file it wrote is put at the entry `name` of `dir`
// (`Workspace::publish`), flushed as `flush` says. Raises OSError naming
// `shown` (the project path the user knows) when it cannot be.
void put_library_file(Borrowed build_dir, int dir, const std::string& name, Borrowed shown,
                      const std::string& file_name, const std::function<void(const std::string& path)>& write,
                      Flush flush);
// The same for a library that may write no file at all: false then, and
// nothing is put.
bool put_library_file_if_written(Borrowed build_dir, int dir, const std::string& name, Borrowed shown,
                                 const std::string& file_name,
                                 const std::function<void(const std::string& path)>& write, Flush flush);

}  // namespace vl::files
