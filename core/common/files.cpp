#include "common/files.hpp"

#include "common/hex.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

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

// Deeper trees than this are not removed: each level holds its directory
// open while the levels below it go.
constexpr int kMaxRemoveDepth = 64;

// The descriptor `fd` just opened, or a copy of it above the standard
// streams (files.hpp, rule 3) when it is one of theirs; -1 with errno set
// when no copy can be had (the original is closed either way).
int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// openat(2) as open_at makes it: close-on-exec, above the standard streams,
// retried when interrupted.
int open_descriptor(int dir, const std::string& name, int flags, mode_t mode, int& opened) {
  return retrying([&] {
    opened = above_standard_streams(::openat(dir, name.c_str(), flags | O_CLOEXEC, mode));
    return opened;
  });
}

// A write lock on the whole file, held by the open file description.
struct flock whole_file_write_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  return lock;
}

// The LockFds open in this process. Its mutex is held across fork() (taken
// by the prepare handler), so no LockFd is half opened or half closed in a
// child: every descriptor listed is open, and every LockFd open is listed.
struct LockRegistry {
  std::mutex mutex;
  std::vector<int> open;
  unsigned long forks = 0;  // forks into a child; a LockFd older than the last one was closed by it
};

// Never destroyed (a fork handler can run while the process exits), and
// made as the module loads, before any thread of its own can fork.
LockRegistry* const registry = new LockRegistry;

LockRegistry& lock_registry() { return *registry; }

void before_fork() { lock_registry().mutex.lock(); }

void after_fork_in_parent() { lock_registry().mutex.unlock(); }

// The only thread of the child: the threads whose saves hold these locks do
// not exist here, and the one that forked leaves its copies alone (`forks`).
void after_fork_in_child() {
  LockRegistry& registry = lock_registry();
  for (int fd : registry.open) ::close(fd);
  registry.open.clear();
  ++registry.forks;
  registry.mutex.unlock();
}

// Installed as the module loads. pthread_atfork fails only when memory runs
// out; then no LockFd is ever opened (ENOMEM), since a child would keep the
// locks of the parent's saves.
const bool fork_handlers_installed =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

int remove_entry_at_depth(int dir, const std::string& name, int depth);

int remove_contents_at_depth(int dir, int depth) {
  if (depth > kMaxRemoveDepth) return ENOTEMPTY;
  std::vector<std::string> names;
  if (int error = list_names(dir, names)) return error;
  for (const std::string& name : names) {
    if (int error = remove_entry_at_depth(dir, name, depth)) return error;
  }
  return 0;
}

int remove_entry_at_depth(int dir, const std::string& name, int depth) {
  // The entry can change kind under us (a directory swapped for a link or
  // refilled): each round looks again, through the name, without following it.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR) return errno;
    Fd inner;
    int error = open_directory_not_following(dir, name, inner);
    if (error == ENOENT) return 0;
    if (error == ELOOP || error == ENOTDIR) continue;  // no longer a directory
    if (error == 0) error = remove_contents_at_depth(inner.get(), depth + 1);
    if (error != 0) return error;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST) return errno;
  }
  return ENOTEMPTY;
}

}  // namespace

void Fd::reset(int fd) noexcept {
  // close(2) releases the descriptor even when it reports an error, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int open_at(int dir, const std::string& name, int flags, Fd& fd, mode_t mode) {
  int opened = -1;
  const int error = open_descriptor(dir, name, flags, mode, opened);
  if (error == 0) fd.reset(opened);
  return error;
}

int open_at(int dir, const std::string& name, int flags, LockFd& fd, mode_t mode) {
  fd.reset();
  if (!fork_handlers_installed) return ENOMEM;
  LockRegistry& registry = lock_registry();
  std::lock_guard<std::mutex> no_fork(registry.mutex);
  int opened = -1;
  const int error = open_descriptor(dir, name, flags, mode, opened);
  if (error != 0) return error;
  try {
    registry.open.push_back(opened);
  } catch (const std::bad_alloc&) {
    ::close(opened);
    return ENOMEM;
  }
  fd.fd_ = opened;
  fd.forks_ = registry.forks;
  return 0;
}

LockFd& LockFd::operator=(LockFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    forks_ = other.forks_;
  }
  return *this;
}

void LockFd::reset() noexcept {
  if (fd_ < 0) return;
  LockRegistry& registry = lock_registry();
  {
    std::lock_guard<std::mutex> no_fork(registry.mutex);
    if (forks_ == registry.forks) {
      const auto listed = std::find(registry.open.begin(), registry.open.end(), fd_);
      if (listed != registry.open.end()) registry.open.erase(listed);
      ::close(fd_);
    }
  }
  fd_ = -1;
}

int open_directory_following(int dir, const std::string& path, Fd& fd) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  return open_at(dir, path, O_RDONLY | O_DIRECTORY, fd);
}

int open_directory_not_following(int dir, const std::string& name, Fd& fd) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, fd);
}

int open_directory_not_following(int dir, const std::string& name, LockFd& fd) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, fd);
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

int read_all(int fd, std::string& data) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(data.size() + static_cast<size_t>(st.st_size));
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    data.append(buffer, static_cast<size_t>(n));
  }
}

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int sync(int fd) {
  return retrying([&] { return ::fsync(fd); });
}

int sync_directory(int fd) {
  const int error = sync(fd);
  return error == EINVAL || error == ENOTSUP ? 0 : error;
}

int try_write_lock(const LockFd& fd) {
  struct flock lock = whole_file_write_lock();
  const int error = retrying([&] { return ::fcntl(fd.get(), F_OFD_SETLK, &lock); });
  return error == EACCES ? EAGAIN : error;  // POSIX allows either for a lock held elsewhere
}

int unlock(const LockFd& fd) {
  struct flock lock = whole_file_write_lock();
  lock.l_type = F_UNLCK;
  return retrying([&] { return ::fcntl(fd.get(), F_OFD_SETLK, &lock); });
}

int write_lock(const LockFd& fd) {
  struct flock lock = whole_file_write_lock();
  return ::fcntl(fd.get(), F_OFD_SETLKW, &lock) == 0 ? 0 : errno;
}

int try_directory_lock(const LockFd& fd) {
  const int error = retrying([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); });
  return error == EWOULDBLOCK ? EAGAIN : error;
}

bool is_same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_same_file(int dir, const std::string& name, int fd) {
  struct stat named, opened;
  return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         is_same_file(named, opened);
}

bool is_same_file(int a, int b) {
  struct stat first, second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && is_same_file(first, second);
}

int read_link(int dir, const std::string& name, std::string& target) {
  char text[PATH_MAX];
  const ssize_t size = ::readlinkat(dir, name.c_str(), text, sizeof text);
  if (size < 0) return errno;
  if (static_cast<size_t>(size) == sizeof text) return ENAMETOOLONG;
  target.assign(text, static_cast<size_t>(size));
  return 0;
}

bool is_link(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

const char* kind_of_entry(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a named pipe (FIFO)";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return nullptr;
  }
}

int list_names(int dir, std::vector<std::string>& names) {
  // closedir closes the descriptor it was given; above the standard streams, as every one (files.hpp, rule 3)
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) return errno;
  const auto close_listing = [](DIR* listing) { ::closedir(listing); };
  const std::unique_ptr<DIR, decltype(close_listing)> listing(::fdopendir(copy), close_listing);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    return error;
  }
  ::rewinddir(listing.get());  // the copy shares its position with `dir`
  try {
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) return errno;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

std::unique_lock<std::mutex> hold_off_forks() { return std::unique_lock<std::mutex>(lock_registry().mutex); }

int remove_entry(int dir, const std::string& name) { return remove_entry_at_depth(dir, name, 0); }

int remove_contents(int dir) { return remove_contents_at_depth(dir, 0); }

std::string random_hex() {
  // getrandom(2) needs no descriptor (a random device opened here could be
  // inherited by a process another thread starts meanwhile). Uniqueness is
  // what matters, as every name is created exclusively: without it, the
  // clock and a counter still make a fresh name.
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    bits = static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ull ^ (counter++ << 32) ^ static_cast<std::uint64_t>(::getpid());
  }
  return hex16(bits);
}

}  // namespace vl::files
