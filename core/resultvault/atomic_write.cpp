// Writing a result file: the bytes go to a new temporary file beside the
// target, are flushed to disk, and the file is renamed over the target and
// the directory flushed, so a reader sees the previous result or the complete
// new one, never a part, and a crash keeps one of the two.
//
// A writer holds an exclusive lock on its temporary file from the moment it
// creates it until the rename. A temporary file whose lock can be taken
// therefore belongs to a writer that is gone (a save that crashed or was
// killed): a later save or clear in the same directory removes it.
#include "common/files.hpp"
#include "common/paths.hpp"
#include "resultvault/resultvault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace resultvault {

namespace files = vl::files;

namespace {

// The temporary file's name keeps at most this many bytes of the target's
// name, so that it fits the file system's name limit (255 bytes) whenever the
// target's own name does.
constexpr size_t kMaxBaseBytes = 200;
constexpr char kEnd[] = ".tmp";
constexpr size_t kEndSize = sizeof kEnd - 1;
constexpr int kAttempts = 100;

// "." + the target's name + "." + 16 random hex digits + ".tmp": the leading
// dot and the ending keep it out of listings and searches.
std::string temporary_name(const std::string& target) {
  std::string base = target;
  if (base.size() > kMaxBaseBytes) {
    size_t cut = kMaxBaseBytes;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    base.resize(cut);
  }
  return "." + base + "." + files::random_hex() + kEnd;
}

bool is_temporary_name(const std::string& name) {
  const size_t n = name.size();
  if (n < 2 + 16 + kEndSize || name[0] != '.' || name.compare(n - kEndSize, kEndSize, kEnd) != 0) return false;
  const size_t hex = n - kEndSize - 16;
  return name[hex - 1] == '.' && files::has_random_hex_at(name, hex);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary file `name` unless its writer still holds it. Best
// effort: a file that cannot be opened or locked is left for a later call.
void remove_if_abandoned(int dir, const std::string& name) {
  files::Fd file;
  struct stat opened, named;
  if (files::open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, file) != 0) return;
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  if (files::lock(file.get(), LOCK_EX | LOCK_NB) != 0) return;  // its writer is still at work
  // The writer may have renamed it into place after we opened it.
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, named)) return;
  ::unlinkat(dir, name.c_str(), 0);
}

void remove_abandoned(int dir) {
  std::vector<std::string> names;
  files::list_names(dir, names);
  for (const std::string& name : names) {
    if (is_temporary_name(name)) remove_if_abandoned(dir, name);
  }
}

// Creates a temporary file for `target` in `dir`, locked; returns 0 or an errno.
int create_temporary(int dir, const std::string& target, files::Fd& fd, std::string& temporary) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temporary = temporary_name(target);
    int error = files::open_at(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fd, 0666);
    if (error == EEXIST) continue;
    if (error == 0) error = files::lock(fd.get(), LOCK_EX);
    if (error != 0) {
      ::unlinkat(dir, temporary.c_str(), 0);
      return error;
    }
    // A clean-up that locked it between its creation and our lock removed it.
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return 0;
  }
  return EEXIST;
}

// Returns 0, or the errno of the failing step (the temporary file removed).
int write_file(int dir, const std::string& target, const char* data, size_t size) {
  files::Fd fd;
  std::string temporary;
  if (int error = create_temporary(dir, target, fd, temporary)) return error;
  int error = files::write_all(fd.get(), data, size);
  if (error == 0) error = files::sync(fd.get());
  if (error == 0 && ::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return error;
  }
  return files::sync(dir);
}

// The type directory of `path`, opened without following a link in its place.
int open_type_directory(const std::string& path, files::Fd& dir) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  return files::open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dir);
}

}  // namespace

void write_atomically(PyObject* path, PyObject* data) {
  if (!PyBytes_Check(data)) vl::raise_result_type("bytes", data);
  const std::string target = vl::paths::fs_path(path);
  if (target.find('\0') != std::string::npos) vl::raise(PyExc_ValueError, "embedded null byte");
  const std::string directory = vl::paths::parent(target);
  files::Fd dir;
  if (int error = open_type_directory(directory, dir)) files::raise_os_error(error, directory);

  const char* bytes = PyBytes_AS_STRING(data);  // immutable and held by the caller
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(data));
  int error = 0;
  {
    files::WithoutGil writing;
    remove_abandoned(dir.get());
    error = write_file(dir.get(), vl::paths::name(target), bytes, size);
  }
  if (error != 0) files::raise_os_error(error, path);
}

void remove_abandoned_temporaries(PyObject* type_dir) {
  files::Fd dir;
  if (open_type_directory(vl::paths::fs_path(type_dir), dir) != 0) return;
  files::WithoutGil cleaning;
  remove_abandoned(dir.get());
}

}  // namespace resultvault
