// The directories the system's outputs go to (see output_directories.hpp).
#include "common/output_directories.hpp"

#include "common/errors.hpp"
#include "common/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace vl::files {

Ref build_directory() {
  Ref settings = import("vorlane.settings");
  return call_method(settings, VL_ID("get_build_dir"));
}

namespace {

// The names from `build_dir` down to `directory`, when it lies inside the
// build directory; false otherwise (then it is configured on its own).
bool names_below(const std::string& build_dir, const std::string& directory, std::vector<std::string>& names) {
  std::string relative;
  if (!paths::relative_to(directory, build_dir, &relative)) return false;
  if (relative == ".") return true;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string name = relative.substr(start, end - start);
    if (name == "..") return false;  // leaves the build directory after all
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return true;
}

// Opens the directory that the link `name` of `dir` names, when this user
// or root made the link (the rule the kernel applies to links in sticky
// directories): another user who may write the build directory must not
// choose where the system's files go. The link is read through a descriptor
// of the link itself, so it is the link whose owner was checked; `target`
// receives its text once read.
int open_through_own_link(int dir, const std::string& name, const std::string& shown, Fd& opened,
                          std::string& target) {
  Fd link;
  if (int error = open_at(dir, name, O_PATH | O_NOFOLLOW, link)) return error;
  struct stat st;
  if (::fstat(link.get(), &st) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) return EAGAIN;  // replaced meanwhile: look again
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    Ref path = paths::fs_text(shown);
    raise(PyExc_PermissionError,
          "%R is a symbolic link that another user (uid %lu) made in the build directory; the system does not follow "
          "it",
          path.get(), static_cast<unsigned long>(st.st_uid));
  }
  if (int error = read_link(link.get(), "", target)) return error;
  return open_directory_following(dir, target, opened);
}

// FileNotFoundError naming the link `shown` and its `target`, which does not
// exist: the user's own link, so the directory it names is theirs to make
// (the system makes none behind a link).
[[noreturn]] void raise_missing_target(const std::string& shown, const std::string& target) {
  Ref number = check(PyLong_FromLong(ENOENT));
  Ref message = str("The symbolic link names a directory that does not exist");
  Ref error = call(PyExc_FileNotFoundError,
                   {number, message, paths::fs_text(shown), Ref::none(), paths::fs_text(target)});
  raise_new(error);
}

// Opens the directory `name` of `dir` (made first when missing and `make`),
// following it only where it is a link of our own; false when it is missing
// (or a link of ours names a directory that is). What is in the way, a
// non-directory or a link of ours to a missing directory, is an error naming
// it: waiting changes nothing there. Only an entry that changes meanwhile is
// looked at again, a few times.
bool open_entry_following_own_link(int dir, const std::string& name, const std::string& shown, bool make,
                                   Fd& opened) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    int error = open_directory_not_following(dir, name, opened);
    if (error == ELOOP || (error == ENOTDIR && is_link(dir, name))) {
      std::string target;
      error = open_through_own_link(dir, name, shown, opened, target);
      if (error == ENOENT && !target.empty()) {
        if (!make) return false;
        raise_missing_target(shown, target);
      }
    }
    if (error == ENOENT && make) {
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) raise_os_error(errno, shown);
      continue;
    }
    if (error == EAGAIN) continue;
    if (error == ENOENT) return false;
    if (error != 0) raise_os_error(error, shown);
    return true;
  }
  raise_os_error(EAGAIN, shown);
}

// Opens the directory at `text` (`path`), configured by the user: followed,
// and made as `mkdir -p` would when missing and `make`. What is in the way
// is named as at the system's own directories: a link to a directory that
// does not exist (nothing is made behind a link), a non-directory.
bool open_configured_following(Borrowed path, const std::string& text, bool make, Fd& fd) {
  int error = open_directory_following(AT_FDCWD, text, fd);
  if (error == ENOENT && make) {
    std::string target;
    const bool linked = text.find('\0') == std::string::npos && read_link(AT_FDCWD, text, target) == 0;
    if (linked) raise_missing_target(text, target);
    paths::make_directories(path.get());
    error = open_directory_following(AT_FDCWD, text, fd);
  }
  if (error == ENOENT && !make) return false;
  if (error != 0) raise_os_error(error, text);
  return true;
}

// What open_output_directory and open_existing_output_directory share.
bool reach_output_directory(Borrowed build_dir, Borrowed directory, bool make, Fd& fd) {
  const std::string build_text = paths::fs_path(build_dir.get());
  const std::string text = paths::fs_path(directory.get());
  std::vector<std::string> names;
  if (!names_below(build_text, text, names)) return open_configured_following(directory, text, make, fd);
  if (!open_configured_following(build_dir, build_text, make, fd)) return false;
  std::string shown = build_text;
  for (const std::string& name : names) {
    shown += (shown.empty() || shown.back() != '/' ? "/" : "") + name;
    Fd next;
    if (!open_entry_following_own_link(fd.get(), name, shown, make, next)) return false;
    fd = std::move(next);
  }
  return true;
}

}  // namespace

Fd open_output_directory(Borrowed build_dir, Borrowed directory) {
  Fd fd;
  reach_output_directory(build_dir, directory, true, fd);
  return fd;
}

bool open_existing_output_directory(Borrowed build_dir, Borrowed directory, Fd& fd) {
  return reach_output_directory(build_dir, directory, false, fd);
}

void make_configured_directory(Borrowed directory) {
  Fd fd;
  open_configured_following(directory, paths::fs_path(directory.get()), true, fd);
}

}  // namespace vl::files
