// The build directory's side of a cache save.
//
// The build directory is opened once when a save starts (a link in its own
// place is the user's configuration and followed then); every entry in it is
// reached relative to that descriptor, never again by a path.
//
// Saves in one build directory take turns through a write lock on
// "celldb.lock" there, which only a user who may write the file can take.
// The cache file itself comes into place through the one writer of project
// files, so a save that runs beside another (its lock file deleted or
// replaced meanwhile) still only ever publishes a whole file.
#include "celldb/celldb.hpp"
#include "common/access_acl.hpp"
#include "common/paths.hpp"
#include "common/project_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace celldb {

namespace files = vl::files;

namespace {

constexpr char kLockName[] = "celldb.lock";
// Tries at a name that a link, a leftover or another save can take from under us.
constexpr int kAttempts = 16;

// Whoever may write the build directory may save there, so may take the
// lock; no one else may even read the lock file, as a read lock would stall
// every save as well.
mode_t lock_file_mode(int dir) {
  struct stat st;
  mode_t mode = S_IRUSR | S_IWUSR;
  if (::fstat(dir, &st) != 0) return mode;
  if ((st.st_mode & S_IWGRP) != 0) mode |= S_IRGRP | S_IWGRP;
  if ((st.st_mode & S_IWOTH) != 0) mode |= S_IROTH | S_IWOTH;
  return mode;
}

// Whether the access ACL of the lock file open as `fd` lets some user read
// it who may not write it: an entry bound by the mask (a named user or
// group, the owning group) that reads but does not write. An ACL of a form
// the kernel never writes may let anyone read.
bool acl_lets_readers_in(int fd) {
  std::vector<files::acl::Entry> entries;
  const int error = files::acl::read_entries(fd, files::acl::Kind::kAccess, entries);
  if (error == ENODATA) return false;
  if (error != 0) return true;
  return std::any_of(entries.begin(), entries.end(), [&](const files::acl::Entry& entry) {
    const uint16_t may = files::acl::effective(entry, entries);
    return entry.tag != files::acl::kUserObj && (may & files::acl::kRead) != 0 && (may & files::acl::kWrite) == 0;
  });
}

// Whether the lock file open as `fd` lets in whom `wanted` lets in and keeps
// out whom it must: no class of users, nor a user or group its ACL names,
// may read it without writing it.
bool fits(int fd, mode_t wanted) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return true;
  for (const auto& [read, write] : {std::pair{S_IRGRP, S_IWGRP}, std::pair{S_IROTH, S_IWOTH}}) {
    if ((st.st_mode & write) == 0 && ((st.st_mode & read) != 0 || (wanted & write) != 0)) return false;
  }
  return !acl_lets_readers_in(fd);
}

// A new lock file inherits the build directory's default ACL, which may
// let a user or group read new files without writing them: each entry then
// keeps write with read, or nothing. The mode is set after (`wanted`).
int keep_readers_out(int fd) {
  std::vector<files::acl::Entry> entries;
  const int error = files::acl::read_entries(fd, files::acl::Kind::kAccess, entries);
  if (error == ENODATA) return 0;
  if (error != 0) return files::acl::remove(fd, files::acl::Kind::kAccess);
  for (files::acl::Entry& entry : entries) {
    if (entry.tag == files::acl::kUserObj || entry.tag == files::acl::kOther || entry.tag == files::acl::kMask) continue;
    const bool writes = (entry.permissions & files::acl::kWrite) != 0;
    entry.permissions = writes ? files::acl::kRead | files::acl::kWrite : 0;
  }
  return files::acl::write(fd, files::acl::Kind::kAccess, files::acl::format(entries));
}

// The OSError the interpreter makes of `error`, as an object.
Ref os_error(int error, PyObject* path) {
  return vl::capture_exception([&] { vl::raise_os_error(error, path); });
}

}  // namespace

SaveDirectory::SaveDirectory(std::string path) : path_(std::move(path)) {
  if (int error = files::open_directory_following(AT_FDCWD, path_, dir_)) vl::raise_os_error(error, path_);
  take_lock();
}

std::string SaveDirectory::entry_path(const std::string& name) const { return path_ + "/" + name; }

void SaveDirectory::take_lock() {
  const mode_t wanted = lock_file_mode(dir_.get());
  bool replaced = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    files::LockFd lock;
    int error = files::open_regular_file_to_lock(dir_.get(), kLockName, lock);
    if (error == ENOENT) {
      // Made for us alone and only then opened to the others it should let in.
      error = files::open_at(dir_.get(), kLockName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, lock, 0600);
      if (error == EEXIST) continue;  // another save made it meanwhile
      // Where modes or ACLs cannot be set, they keep no one out either.
      if (error == 0 && keep_readers_out(lock.get()) == 0) ::fchmod(lock.get(), wanted);
    }
    // A link, a directory or a pipe in the lock file's place is a leftover:
    // removed whole (never followed) and replaced by a file of our own.
    if (error == ELOOP || error == EISDIR || error == EINVAL) {
      if (int removed = files::remove_entry(dir_.get(), kLockName)) vl::raise_os_error(removed, entry_path(kLockName));
      continue;
    }
    // A lock file we may not write, or one that lets in the wrong users, is
    // replaced by a new one. Taking permissions from it would not do: who
    // opened it before would keep the access. Once per save: where the file
    // system does not keep modes, the replacement fits no better.
    if (!replaced && (error == EACCES || (error == 0 && !fits(lock.get(), wanted)))) {
      replaced = true;
      lock.reset();
      const int failed = files::replace_entry_filled_by(dir_.get(), kLockName, files::Flush::kNone, wanted,
                                                        keep_readers_out);
      if (failed == 0 || error == 0) continue;
    }
    if (error != 0) vl::raise_os_error(error, entry_path(kLockName));
    if (int locked = files::wait_for_write_lock(lock)) vl::raise_os_error(locked, entry_path(kLockName));
    // Deleted or replaced while we waited: the saves that come now lock the new file.
    if (files::is_same_file(dir_.get(), kLockName, lock.get())) {
      lock_ = std::move(lock);
      return;
    }
  }
  vl::raise_os_error(EAGAIN, entry_path(kLockName));
}

void SaveDirectory::remove_stale(PyObject* module, const std::string& temp_name) {
  struct stat st;
  if (::fstatat(dir_.get(), temp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  Ref path = vl::paths::fs_text(entry_path(temp_name));
  Ref text = vl::check(PyUnicode_FromFormat("Removing stale temporary CELLDB file %U.", path.get()));
  vl::log(module, VL_ID("warning"), text);
  // One that cannot be removed is left: the save writes elsewhere.
  if (int error = files::remove_entry(dir_.get(), temp_name)) {
    Ref reason = os_error(error, path.get());
    Ref kept = vl::check(PyUnicode_FromFormat("Stale temporary CELLDB file %U could not be removed (%S); the save "
                                              "goes on.", path.get(), reason.get()));
    vl::log(module, VL_ID("warning"), kept);
  }
}

void SaveDirectory::clear_way(PyObject* module, const std::string& cache_name) {
  struct stat st;
  if (::fstatat(dir_.get(), cache_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  Ref path = vl::paths::fs_text(entry_path(cache_name));
  Ref text = vl::check(PyUnicode_FromFormat("Removing the directory %U in the place of the CELLDB file.", path.get()));
  vl::log(module, VL_ID("warning"), text);
  if (int removed = files::remove_entry(dir_.get(), cache_name)) vl::raise_os_error(removed, path);
}

}  // namespace celldb
