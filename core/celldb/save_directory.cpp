// The build directory's side of a cache save.
//
// Saves in one build directory take turns through an exclusive lock on
// "celldb.lock" there. While a save holds it no other save runs, so every
// temporary entry found in the directory belongs to a save that died: it is
// stale. Each save has the writer write into a private directory of its own,
// created exclusively with mode 0700, so no name the writer uses can be a
// link someone planted. The file is then flushed to disk and renamed over the
// cache file; a rename replaces whatever entry has the cache's name, a link
// included, without following it.
#include "celldb/celldb.hpp"
#include "common/paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace celldb {

namespace files = vl::files;

namespace {

constexpr char kLockName[] = "celldb.lock";
// Tries at a name that a link or another save can take from under us.
constexpr int kAttempts = 16;

// `temp_name` itself (the name older saves wrote to directly), or a private
// directory named after it.
bool is_temporary(const std::string& name, const std::string& temp_name) {
  if (name == temp_name) return true;
  const size_t prefix = temp_name.size() + 1;
  return name.size() == prefix + 16 && name.compare(0, temp_name.size(), temp_name) == 0 &&
         name[temp_name.size()] == '.' && files::has_random_hex_at(name, prefix);
}

}  // namespace

SaveDirectory::SaveDirectory(std::string path) : path_(std::move(path)) {
  if (int error = files::open_directory(path_, dir_)) files::raise_os_error(error, path_);
  take_lock();
}

SaveDirectory::~SaveDirectory() {
  // After a publish the directory is empty; after a failed write it holds
  // what the writer left. Either way it is ours alone, so it goes now.
  private_.reset();
  if (!private_name_.empty()) files::remove_entry(dir_.get(), private_name_);
}

std::string SaveDirectory::entry_path(const std::string& name) const { return path_ + "/" + name; }

void SaveDirectory::take_lock() {
  int error = ELOOP;
  for (int attempt = 0; attempt < kAttempts && error == ELOOP; ++attempt) {
    error = files::open_at(dir_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, lock_);
    // A link in the lock file's place is removed and replaced by a file of our own, never followed.
    if (error == ELOOP) {
      if (int removed = files::remove_entry(dir_.get(), kLockName)) files::raise_os_error(removed, entry_path(kLockName));
    }
  }
  if (error == 0) {
    files::WithoutGil waiting;
    error = files::lock(lock_.get(), LOCK_EX);
  }
  if (error != 0) files::raise_os_error(error, entry_path(kLockName));
}

void SaveDirectory::remove_stale(PyObject* module, const std::string& temp_name) {
  std::vector<std::string> names;
  if (int error = files::list_names(dir_.get(), names)) files::raise_os_error(error, path_);
  for (const std::string& name : names) {
    if (!is_temporary(name, temp_name)) continue;
    Ref path = vl::paths::fs_text(entry_path(name));
    Ref text = vl::check(PyUnicode_FromFormat("Removing stale temporary CELLDB file %U.", path.get()));
    vl::log(module, VL_ID("warning"), text);
    if (int error = files::remove_entry(dir_.get(), name)) files::raise_os_error(error, path.get());
  }
}

std::string SaveDirectory::make_private(const std::string& temp_name) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = temp_name + "." + files::random_hex();
    if (::mkdirat(dir_.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      files::raise_os_error(errno, entry_path(name));
    }
    private_name_ = name;
    if (int error = files::open_at(dir_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, private_)) {
      files::raise_os_error(error, entry_path(name));
    }
    return name;
  }
  files::raise_os_error(EEXIST, entry_path(temp_name + ".*"));
}

void SaveDirectory::publish(const std::string& file_name, const std::string& cache_name) {
  const std::string written = private_name_ + "/" + file_name;
  files::Fd file;
  int error = files::open_at(private_.get(), file_name, O_RDONLY | O_NOFOLLOW, file);
  if (error == 0) {
    files::WithoutGil flushing;
    error = files::sync(file.get());
  }
  if (error != 0) files::raise_os_error(error, entry_path(written));
  if (::renameat(private_.get(), file_name.c_str(), dir_.get(), cache_name.c_str()) != 0) {
    files::raise_os_error(errno, entry_path(cache_name));
  }
  {
    files::WithoutGil flushing;
    error = files::sync(dir_.get());
  }
  if (error != 0) files::raise_os_error(error, path_);
}

}  // namespace celldb
