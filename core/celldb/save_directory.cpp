// The build directory's side of a cache save.
//
// The build directory is opened once when a save starts (a link in its own
// place is the user's configuration and followed then); every entry in it is
// reached relative to that descriptor, never again by a path.
//
// Saves in one build directory take turns through a write lock on
// "celldb.lock" there, which only a user who may write the file can take. A
// save whose lock file was deleted or replaced meanwhile could still be
// running, so each save also holds a lock on an owner file in its private
// directory: a private directory whose owner file is locked belongs to a
// running save, which the next save waits for; any other temporary entry is
// stale. The writer writes into the private directory, created exclusively
// with mode 0700 and reached through its descriptor, so no name the writer
// uses can be a link someone planted, even if the directory is moved away or
// replaced while it writes. The file is then flushed to disk and renamed over
// the cache file; a rename replaces whatever entry has the cache's name, a
// link included, without following it.
#include "celldb/celldb.hpp"
#include "common/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace celldb {

namespace files = vl::files;

namespace {

constexpr char kLockName[] = "celldb.lock";
constexpr char kOwnerName[] = "owner";
// Tries at a name that a link, a leftover or another save can take from under us.
constexpr int kAttempts = 16;

// `temp_name` itself (the name older saves wrote to directly), or a private
// directory named after it.
bool is_temporary(const std::string& name, const std::string& temp_name) {
  if (name == temp_name) return true;
  const size_t prefix = temp_name.size() + 1;
  return name.size() == prefix + 16 && name.compare(0, temp_name.size(), temp_name) == 0 &&
         name[temp_name.size()] == '.' && files::has_random_hex_at(name, prefix);
}

// A directory that only this user can enter: one this save just created, not
// one someone else put at its name.
bool is_own_private(int dir) {
  struct stat st;
  return ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// A user who may read the lock file but not write it could still hold a read
// lock on it and stall every save: the read permission goes wherever the
// write permission is missing. Only a file of our own and of this one name.
void keep_from_readers(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return;
  mode_t unreadable = 0;
  if ((st.st_mode & S_IWGRP) == 0) unreadable |= S_IRGRP;
  if ((st.st_mode & S_IWOTH) == 0) unreadable |= S_IROTH;
  if ((st.st_mode & unreadable) != 0) ::fchmod(fd, st.st_mode & 07777 & ~unreadable);
}

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The OSError the interpreter makes of `error`, as an object.
Ref os_error(int error, PyObject* path) {
  try {
    files::raise_os_error(error, path);
  } catch (const vl::PyErrSet&) {
    return vl::catch_exception();
  }
}

// Waits until the save that owns the private directory `name` has ended.
void wait_for_owner(int dir, const std::string& name) {
  files::Fd private_dir;
  if (files::open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, private_dir) != 0) return;
  files::Fd owner;
  if (files::open_at(private_dir.get(), kOwnerName, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, owner) != 0) return;
  if (!is_regular(owner.get()) || files::try_write_lock(owner.get()) != EAGAIN) return;
  files::wait_for_write_lock(owner.get());
}

}  // namespace

SaveDirectory::SaveDirectory(std::string path) : path_(std::move(path)) {
  if (int error = files::open_directory(path_, dir_)) files::raise_os_error(error, path_);
  take_lock();
}

SaveDirectory::~SaveDirectory() {
  // After a publish the directory holds the owner file; after a failed write
  // it holds what the writer left. Either way it is ours alone, so it goes
  // now, through its descriptor. Its name is removed only while it still
  // names this directory.
  if (!private_) return;
  files::remove_contents(private_.get());
  if (files::is_same_file(dir_.get(), private_name_, private_.get())) {
    ::unlinkat(dir_.get(), private_name_.c_str(), AT_REMOVEDIR);
  }
}

std::string SaveDirectory::entry_path(const std::string& name) const { return path_ + "/" + name; }

void SaveDirectory::take_lock() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    files::Fd lock;
    int error = files::open_at(dir_.get(), kLockName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, lock);
    if (error == 0 && !is_regular(lock.get())) error = EISDIR;
    // A link, a directory or a pipe in the lock file's place is a leftover:
    // removed whole (never followed) and replaced by a file of our own.
    if (error == ELOOP || error == EISDIR || error == ENXIO) {
      if (int removed = files::remove_entry(dir_.get(), kLockName)) files::raise_os_error(removed, entry_path(kLockName));
      continue;
    }
    if (error != 0) files::raise_os_error(error, entry_path(kLockName));
    keep_from_readers(lock.get());
    if (int locked = files::wait_for_write_lock(lock.get())) files::raise_os_error(locked, entry_path(kLockName));
    // Deleted or replaced while we waited: the saves that come now lock the new file.
    if (files::is_same_file(dir_.get(), kLockName, lock.get())) {
      lock_ = std::move(lock);
      return;
    }
  }
  files::raise_os_error(EAGAIN, entry_path(kLockName));
}

void SaveDirectory::remove_stale(PyObject* module, const std::string& temp_name) {
  std::vector<std::string> names;
  if (int error = files::list_names(dir_.get(), names)) files::raise_os_error(error, path_);
  for (const std::string& name : names) {
    if (!is_temporary(name, temp_name)) continue;
    wait_for_owner(dir_.get(), name);
    struct stat st;
    if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone with its save
    Ref path = vl::paths::fs_text(entry_path(name));
    Ref text = vl::check(PyUnicode_FromFormat("Removing stale temporary CELLDB file %U.", path.get()));
    vl::log(module, VL_ID("warning"), text);
    // One that cannot be removed is left: this save writes under a name of its own.
    if (int error = files::remove_entry(dir_.get(), name)) {
      Ref reason = os_error(error, path.get());
      Ref kept = vl::check(PyUnicode_FromFormat("Stale temporary CELLDB file %U could not be removed (%S); the save "
                                                "goes on.", path.get(), reason.get()));
      vl::log(module, VL_ID("warning"), kept);
    }
  }
}

bool SaveDirectory::open_private(const std::string& name) {
  files::Fd opened;
  int error = files::open_at(dir_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, opened);
  if (error == ENOENT || error == ELOOP || error == ENOTDIR) return false;  // taken from under us
  if (error != 0) files::raise_os_error(error, entry_path(name));
  if (!is_own_private(opened.get())) return false;
  files::Fd owner;
  error = files::open_at(opened.get(), kOwnerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, owner, 0600);
  if (error == 0) error = files::try_write_lock(owner.get());
  if (error == EEXIST || error == EAGAIN) return false;
  if (error != 0) files::raise_os_error(error, entry_path(name + "/" + kOwnerName));
  private_name_ = name;
  private_ = std::move(opened);
  owner_ = std::move(owner);
  return true;
}

std::string SaveDirectory::make_private(const std::string& temp_name) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = temp_name + "." + files::random_hex();
    if (::mkdirat(dir_.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      files::raise_os_error(errno, entry_path(name));
    }
    if (open_private(name)) return files::descriptor_path(private_.get(), temp_name);
  }
  files::raise_os_error(EEXIST, entry_path(temp_name + ".*"));
}

void SaveDirectory::publish(PyObject* module, const std::string& file_name, const std::string& cache_name) {
  const std::string written = private_name_ + "/" + file_name;
  files::Fd file;
  int error = files::open_at(private_.get(), file_name, O_RDONLY | O_NOFOLLOW, file);
  if (error == 0) {
    files::WithoutGil flushing;
    error = files::sync(file.get());
  }
  if (error != 0) files::raise_os_error(error, entry_path(written));
  for (int attempt = 0;; ++attempt) {
    if (::renameat(private_.get(), file_name.c_str(), dir_.get(), cache_name.c_str()) == 0) break;
    error = errno;
    // A file cannot replace a directory: a directory in the cache's place
    // would keep every save from publishing, so it goes.
    if (attempt == kAttempts || (error != EISDIR && error != ENOTEMPTY && error != EEXIST)) {
      files::raise_os_error(error, entry_path(cache_name));
    }
    Ref path = vl::paths::fs_text(entry_path(cache_name));
    Ref text = vl::check(PyUnicode_FromFormat("Removing the directory %U in the place of the CELLDB file.", path.get()));
    vl::log(module, VL_ID("warning"), text);
    if (int removed = files::remove_entry(dir_.get(), cache_name)) files::raise_os_error(removed, path.get());
  }
  {
    files::WithoutGil flushing;
    error = files::sync_directory(dir_.get());
  }
  if (error != 0) files::raise_os_error(error, path_);
}

}  // namespace celldb
