// The private directories in which outside libraries read and write by name
// (workspace.cpp). Needs the interpreter lock, which it lets go of around the
// file work; errors name the path the user knows, never a private path.
#pragma once

#include "common/files.hpp"
#include "common/objects.hpp"
#include "common/statements.hpp"

#include <functional>
#include <string>
#include <utility>

namespace vl::files {

// A private directory for one operation: a directory of this process's own,
// for an outside library that opens files by name and follows links on the
// way (the layout library turns even a /proc/self/fd path back into the
// name it points at). It lies in the build directory when that directory
// and every one above it can be changed by no other user (directory_trust.hpp:
// owned by this user or root, writable by others only when sticky, by their
// group only when sticky or when the group is the owner's alone, and by no
// other user or group through an access ACL; then it is on the outputs'
// own file system and a file comes into place by a rename), else
// in the system's temporary directory (`tempfile.gettempdir()`, which
// honours TMPDIR) when that one passes; otherwise the operation is refused
// with PermissionError naming both. A process keeps those it made (one per
// parent as a rule, the few it used last), locked while kept, and empties
// each after its operation; each operation walks its path again and leaves
// it for a new place when it no longer passes or its file system no longer
// takes writes. One that a killed process left is
// removed by the next process that makes one there. A Workspace belongs to
// the process that made it: in a forked child its calls raise OSError, and
// its end leaves it alone. Operations get one through `in_workspace`.
class Workspace {
 public:
  // What `close` does, where an exception other than a Python error kept it
  // from being called, but nothing is told (no Python code runs in a
  // destructor); and nothing at all on a thread the exiting interpreter is
  // ending (gil.hpp): the private directories go at the end of the exit.
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Calls `work` with the path of the entry `name` (for the outside library
  // to read or write). An exception from it names `shown`, the project path
  // the user knows, wherever it named that path (and the temporary
  // directory, where the private directory lies there); KeyboardInterrupt,
  // SystemExit and GeneratorExit pass unchanged.
  void use(const std::string& name, Borrowed shown, const std::function<void(const std::string& path)>& work) const;
  // Puts the file `name` that a library wrote here at the entry `entry` of
  // `dir`, once the file shows it is whole by its format (told from `name`,
  // as the library tells it; `check_whole`), as a file made there: the
  // directory's group where it is set-group-ID, the mode the one writer
  // gives. By a rename where both lie on one file system, else copied
  // through the one writer. False when there is no such file (nothing is
  // put); OSError naming `shown` when it cannot be put, or when the library
  // cut its write short (the project's file is left as it was).
  bool publish(const std::string& name, int dir, const std::string& entry, Borrowed shown, Flush flush) const;
  // Makes the regular file open as `source` (the entry `source_name` of
  // `source_dir`) the entry `name` here, for a library to read: the same
  // file where the file system allows, else a copy. OSError naming `shown`.
  void bring_in(int source_dir, const std::string& source_name, int source, const std::string& name,
                Borrowed shown) const;

  struct Directory;

 private:
  template <class Work>
  friend void in_workspace(Borrowed build_dir, Work&& work);

  // For the project whose build directory is `build_dir` (a path or text).
  explicit Workspace(Borrowed build_dir);
  // Ends the operation: the private directory is emptied and kept for the
  // next one, or, when it cannot be emptied, dropped and removed whole (it
  // may hold a copy the size of the cache); one that cannot be removed
  // either is told as a RuntimeWarning, not raised: the operation is done.
  void close();
  int fd() const noexcept;

  Directory* directory_;  // checked out of the process's own for this operation; null once closed
};

// Runs `work(workspace)` with a Workspace for the project of `build_dir`,
// closed once `work` ends, whatever it raised (try/finally).
template <class Work>
void in_workspace(Borrowed build_dir, Work&& work) {
  Workspace workspace(build_dir);
  run_finally([&] { work(std::as_const(workspace)); }, [&] { workspace.close(); });
}

}  // namespace vl::files
