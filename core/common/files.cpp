#include "common/files.hpp"

#include "common/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace vl::files {

namespace {

// The result of a call that sets errno on failure, with interrupted calls retried.
template <class Call>
int retrying(Call&& call) {
  while (call() < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void Fd::reset(int fd) noexcept {
  // close(2) releases the descriptor even when it reports an error, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int open_at(int dir, const std::string& name, int flags, Fd& fd, mode_t mode) {
  int opened = -1;
  const int error = retrying([&] { return opened = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode); });
  if (error == 0) fd.reset(opened);
  return error;
}

int open_directory(const std::string& path, Fd& fd) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  return open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, fd);
}

int write_all(int fd, const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0) {
      if (errno != EINTR) return errno;
      continue;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

int sync(int fd) {
  return retrying([&] { return ::fsync(fd); });
}

int lock(int fd, int operation) {
  return retrying([&] { return ::flock(fd, operation); });
}

bool is_link(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int list_names(int dir, std::vector<std::string>& names) {
  const int copy = ::dup(dir);  // closedir closes the descriptor it was given
  if (copy < 0) return errno;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    return error;
  }
  ::rewinddir(listing);  // the copy shares its position with `dir`
  int error = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return error;
}

int remove_entry(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    Fd inner;
    int error = open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, inner);
    std::vector<std::string> entries;
    if (error == 0) error = list_names(inner.get(), entries);
    for (const std::string& entry : entries) {
      if (error == 0 && ::unlinkat(inner.get(), entry.c_str(), 0) != 0 && errno != ENOENT) error = errno;
    }
    if (error != 0) return error;
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
  }
  return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

std::string random_hex() {
  std::random_device device;
  std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  std::string hex(16, '0');
  for (char& digit : hex) {
    digit = kHexDigits[bits & 0xf];
    bits >>= 4;
  }
  return hex;
}

bool has_random_hex_at(const std::string& text, size_t pos) {
  if (pos > text.size() || text.size() - pos < 16) return false;
  for (size_t i = pos; i < pos + 16; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void raise_os_error(int error, PyObject* path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  throw_error();
}

void raise_os_error(int error, const std::string& path) { raise_os_error(error, paths::fs_text(path).get()); }

}  // namespace vl::files
