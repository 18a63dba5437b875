// Files that are never seen half-written and never reached through a link
// someone planted: owned descriptors, work relative to an opened directory,
// exclusive creation, locks and flushes done without the interpreter lock.
//
// Rules of use
// 1. Everything here except `raise_os_error` is plain POSIX and never touches
//    the interpreter: it may run inside `WithoutGil` and in destructors while
//    a Python error is pending. Each call returns 0 or the errno of the step
//    that failed.
// 2. Names are single entries of an opened directory (`dir`), so that no
//    link on the way is followed; AT_FDCWD with a whole path is the caller's
//    explicit choice to follow the links before the last component.
// 3. A call that can wait (a lock, a flush to disk) runs inside `WithoutGil`,
//    so another thread that holds the lock can finish its Python work.
#pragma once

#include "common/refs.hpp"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vl::files {

// One owned file descriptor, closed when it goes out of scope (which also
// releases a lock taken on it).
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Lets other threads run for its lifetime; no Python object may be touched.
class WithoutGil {
 public:
  WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// openat(2) with O_CLOEXEC added; `fd` receives the descriptor.
int open_at(int dir, const std::string& name, int flags, Fd& fd, mode_t mode = 0666);
// open(2) of a directory by path (links on the way followed), for the *at calls.
int open_directory(const std::string& path, Fd& fd);

int write_all(int fd, const char* data, size_t size);
int sync(int fd);                 // fsync(2)
int lock(int fd, int operation);  // flock(2)

// Whether `name` in `dir` is a symbolic link (false when it is missing); with
// AT_FDCWD as `dir`, `name` may be a whole path.
bool is_link(int dir, const std::string& name);
// The entry names of `dir` but "." and "..", in listing order.
int list_names(int dir, std::vector<std::string>& names);
// Removes the entry `name` of `dir` itself, never what a link names: a
// directory together with its entries (one level deep), anything else by
// unlinking the name.
int remove_entry(int dir, const std::string& name);

// 16 random lowercase hexadecimal digits: a name part no other writer picks.
std::string random_hex();
// Whether `text` holds 16 lowercase hexadecimal digits from `pos` on.
bool has_random_hex_at(const std::string& text, size_t pos);

// The OSError subclass the interpreter raises for `error`, naming `path`.
[[noreturn]] void raise_os_error(int error, PyObject* path);
[[noreturn]] void raise_os_error(int error, const std::string& path);

}  // namespace vl::files
