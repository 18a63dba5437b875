// Writing a result file: the bytes go to a new temporary file beside the
// target, are flushed to disk, and the file is renamed over the target and
// the directory flushed, so a reader sees the previous result or the complete
// new one, never a part, and a crash keeps one of the two.
//
// A writer holds a write lock on its temporary file from the moment it
// creates it until the rename; the lock needs the file open for writing, so
// a user who may only read it cannot take it. A temporary file whose lock can
// be taken therefore belongs to a writer that is gone (a save that crashed or
// was killed). Writers take the lock without waiting: a temporary file that
// is held is someone else's, and the writer moves on to another name.
//
// Temporary files have a few fixed names per directory (slots), so that a
// save finds what dead writers left by looking those names up, not by
// listing a directory that may hold many thousands of results. Only when
// more saves than there are slots run at once in one directory does a save
// fall back to a random name; a clear removes those too when their writer is gone.
#include "common/files.hpp"
#include "common/paths.hpp"
#include "resultvault/resultvault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace resultvault {

namespace files = vl::files;

namespace {

constexpr int kSlots = 16;
constexpr int kAttempts = 100;
constexpr char kStart[] = ".save.";
constexpr char kEnd[] = ".tmp";
constexpr size_t kEndSize = sizeof kEnd - 1;

// ".save." + 16 hexadecimal digits + ".tmp": the leading dot and the ending
// keep it out of listings and searches. Slots count up from zero.
std::string temporary_name(const std::string& digits) { return kStart + digits + kEnd; }

std::string slot_name(int slot) {
  std::string digits(16, '0');
  for (int i = 15; slot > 0; --i, slot >>= 4) digits[i] = "0123456789abcdef"[slot & 0xf];
  return temporary_name(digits);
}

// Also the names of earlier versions: "." + the target's name + "." + 16 hex digits + ".tmp".
bool is_temporary_name(const std::string& name) {
  const size_t n = name.size();
  if (n < 2 + 16 + kEndSize || name[0] != '.' || name.compare(n - kEndSize, kEndSize, kEnd) != 0) return false;
  const size_t hex = n - kEndSize - 16;
  return name[hex - 1] == '.' && files::has_random_hex_at(name, hex);
}

// Removes the temporary file `name` unless its writer still holds it; true
// when it removed one. Best effort: a file that cannot be opened for writing
// or locked is left for a later call.
bool remove_if_abandoned(int dir, const std::string& name) {
  files::Fd file;
  struct stat opened;
  if (files::open_at(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, file) != 0) return false;
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  if (files::try_write_lock(file.get()) != 0) return false;  // its writer is still at work
  // The writer may have renamed it into place after we opened it.
  if (!files::is_same_file(dir, name, file.get())) return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

// Creates the temporary file `name`, locked; returns 0 or an errno (EEXIST
// and EAGAIN when the name is someone else's).
int create_locked(int dir, const std::string& name, files::Fd& fd) {
  files::Fd created;
  int error = files::open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, created, 0666);
  if (error == 0) error = files::try_write_lock(created.get());
  if (error != 0) return error;  // a clean-up holding it removes it
  // A clean-up that locked it between its creation and our lock removed it.
  struct stat st;
  if (::fstat(created.get(), &st) != 0 || st.st_nlink == 0) return EAGAIN;
  fd = std::move(created);
  return 0;
}

bool is_taken(int error) { return error == EEXIST || error == EAGAIN; }

// Takes a free slot, removing on the way every slot a dead writer left.
int create_temporary(int dir, files::Fd& fd, std::string& temporary) {
  temporary.clear();
  for (int slot = 0; slot < kSlots; ++slot) {
    const std::string name = slot_name(slot);
    if (!temporary.empty()) {
      remove_if_abandoned(dir, name);
      continue;
    }
    int error = create_locked(dir, name, fd);
    if (error == EEXIST && remove_if_abandoned(dir, name)) error = create_locked(dir, name, fd);
    if (error == 0) temporary = name;
    if (error != 0 && !is_taken(error)) return error;
  }
  if (!temporary.empty()) return 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temporary = temporary_name(files::random_hex());
    const int error = create_locked(dir, temporary, fd);
    if (!is_taken(error)) return error;
  }
  return EEXIST;
}

}  // namespace

int write_atomically(const StoreFile& file, PyObject* data) {
  if (!PyBytes_Check(data)) vl::raise_result_type("bytes", data);
  const int dir = file.type_dir.get();
  const char* bytes = PyBytes_AS_STRING(data);  // immutable and held by the caller
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(data));
  files::WithoutGil writing;
  files::Fd fd;
  std::string temporary;
  if (int error = create_temporary(dir, fd, temporary)) return error;
  int error = files::write_all(fd.get(), bytes, size);
  if (error == 0) error = files::sync(fd.get());
  if (error == 0 && ::renameat(dir, temporary.c_str(), dir, file.name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);  // still ours: we hold its lock
    return error;
  }
  return files::sync_directory(dir);
}

void remove_abandoned_temporaries(int dir) {
  std::vector<std::string> names;
  files::WithoutGil cleaning;
  files::list_names(dir, names);
  for (const std::string& name : names) {
    if (is_temporary_name(name)) remove_if_abandoned(dir, name);
  }
}

}  // namespace resultvault
