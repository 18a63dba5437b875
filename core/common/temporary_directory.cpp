// The system's temporary directory (see temporary_directory.hpp).
#include "common/temporary_directory.hpp"

#include "common/directory_trust.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace vl::files {

const char kDirectoryRule[] =
    "it and every directory above it must belong to you or root, be writable by others only when sticky, and by its "
    "group only when sticky or when that group is its owner's alone, and give no other user or group write through "
    "an access ACL";

// Both the path check and the descriptor come from open_trusted_following_own_links; `real` gets
// the link-free path it reached.
bool may_write_under_temporary_directory(const std::string& path, Fd& dir, std::string& real, bool readable) {
  // Empty text or text holding a NUL is refused before any opening, since the kernel could not
  // take it as this path.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (path[0] == '/') return open_trusted_following_own_links(path, dir, real, readable);
  // A relative one (a caller may set tempfile.tempdir so) is opened from
  // the working directory, as the kernel opens it.
  const std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
  // A null from getcwd (for example a removed working directory) refuses; otherwise "tmp" under
  // "/home/u" is walked as "/home/u/tmp".
  return here && open_trusted_following_own_links(std::string(here.get()) + "/" + path, dir, real, readable);
}

Fd trusted_temporary_directory(Borrowed path, TemporaryWrite write, std::string* real) {
  const std::string text = paths::fs_path(path.get());
  Fd dir;
  std::string reached;
  // Opened without asking for read access, since only entries below it are made.
  const bool passes = may_write_under_temporary_directory(text, dir, reached, false);
  // For kInOwnDirectory the path check alone suffices; for kFileByName the directory must also
  // admit no other user's entries.
  if (passes && (write == TemporaryWrite::kInOwnDirectory || admits_no_entries_of_others(dir.get()))) {
    if (real != nullptr) *real = std::move(reached);
    return dir;
  }
  Ref shown = paths::fs_text(text);
  if (!passes) {
    raise(PyExc_PermissionError,
          "The temporary directory %R (TMPDIR) cannot be used: the files the system writes there are opened by "
          "name, so %s, and a link on its path counts only where you or root made it. Point TMPDIR at a private "
          "directory (mode 0700) or a sticky one (mode 1777).",
          shown.get(), kDirectoryRule);
  }
  // Reached only when the path passes but, for kFileByName, the directory admits other users'
  // entries.
  raise(PyExc_PermissionError,
        "The temporary directory %R (TMPDIR) cannot be used: a file the system makes there is written again by "
        "name by the layout library, which makes it anew, so no other user may add entries to it; a sticky "
        "directory that everyone may write passes only where the kernel keeps other users' links and files there "
        "from being opened (fs.protected_symlinks and fs.protected_regular). Point TMPDIR at a private directory "
        "(mode 0700).",
        shown.get());
}

// Goes through the caller's own tempfile binding, so a tempdir the caller set is the one checked.
Fd trusted_temporary_directory_of(Borrowed tempfile, TemporaryWrite write) {
  Ref path = call_method(tempfile, VL_ID("gettempdir"));
  return trusted_temporary_directory(path, write);
}

}  // namespace vl::files
