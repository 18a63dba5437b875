// The system's temporary directory (temporary_directory.cpp): the one
// answer to "may the system write under it". Needs the interpreter lock.
//
// What the system writes there is opened by name: by the interpreter's
// tempfile module, which follows the path it has, and then by an outside
// library, which opens the whole path again (the 3D export's and the
// connectivity check's temporary files, the outside LVS engine's run
// directory, the technology directory of an extraction, the private
// directories of workspace.hpp). Another user who may rename an entry of a
// directory on that path could put a link in its place between the two
// opens and have the write land on a file of ours elsewhere. So before each
// such write the path, walked from "/", must reach the directory through
// directories that keep other users out (directory_trust.hpp), following
// only links that this user or root made. The verdict is the call's own:
// the owner of a directory on the way may open it to others at any time.
#pragma once

#include "common/files.hpp"
#include "common/objects.hpp"

#include <string>

namespace vl::files {

// The rule each directory on the way must pass, as messages state it.
extern const char kDirectoryRule[];

// Whether the system may write under the temporary directory at the path
// `path` (the text tempfile gives, or a resolved form of it): `dir`
// receives it (opened for reading when `readable`, where we may) and `real`
// its path without links.
bool may_write_under_temporary_directory(const std::string& path, Fd& dir, std::string& real, bool readable);

// How a write uses the temporary directory.
enum class TemporaryWrite {
  // It makes a directory of its own there (mode 0700) and works inside it.
  kInOwnDirectory,
  // It makes a file there that an outside library then writes by name. The
  // layout library moves an existing file aside and makes it anew by name,
  // so the temporary directory must also admit no other user's entries,
  // where the kernel does not keep them from being reached
  // (directory_trust.hpp, `admits_no_entries_of_others`).
  kFileByName,
};

// The temporary directory `path` (a path or text), opened for `write`:
// PermissionError naming it, the rule and the way out (TMPDIR at a private
// directory, or a sticky one where that does) when the system may not
// write there so.
Fd trusted_temporary_directory(Borrowed path, TemporaryWrite write, std::string* real = nullptr);

// `tempfile.gettempdir()` of the tempfile module `tempfile` (the binding the
// caller's own calls go through), checked as above before a write there.
Fd trusted_temporary_directory_of(Borrowed tempfile, TemporaryWrite write);

}  // namespace vl::files
