// Files that are never seen half-written and never reached through a link
// someone planted: owned descriptors, work relative to an opened directory,
// exclusive creation, locks and flushes done without the interpreter lock.
//
// Rules of use
// 1. Everything here except `wait_for_write_lock`, `raise_os_error`,
//    `put_library_file` and the constructors and `use` of `PrivateDirectory`
//    is plain POSIX and never touches the interpreter: it may run inside
//    `WithoutGil` and in destructors while a Python error is pending. Each
//    call returns 0 or the errno of the step that failed.
// 2. Names are single entries of an opened directory (`dir`), so that no
//    link on the way is followed; AT_FDCWD with a whole path is the caller's
//    explicit choice to follow the links before the last component. An
//    outside library that needs a path gets one in a `PrivateDirectory`.
// 3. A call that can wait (a lock, a flush to disk) runs inside `WithoutGil`,
//    so another thread that holds the lock can finish its Python work.
// 4. Every descriptor is close-on-exec from the moment it exists, so a
//    process started by another thread meanwhile never inherits one.
// 5. A lock is only ever taken on a `LockFd`, which a forked child closes.
#pragma once

#include "common/gil.hpp"
#include "common/refs.hpp"

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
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

// The descriptor of a file locked (or to be locked) through its open file
// description. A process forked while it is open shares that description,
// and with it the lock, for as long as the child's copy stays open: a child
// that lives on (a worker of `multiprocessing`) would hold up every other
// save for its whole life. So a forked child closes, as it starts, its copies
// of every LockFd open at the fork; the LockFd objects it inherited on the
// thread that forked then leave that number alone, as it may by then name
// another file of the child's. Opened by `open_at`, which registers it with
// no fork in between.
class LockFd {
 public:
  LockFd() noexcept = default;
  LockFd(LockFd&& other) noexcept { *this = std::move(other); }
  LockFd& operator=(LockFd&& other) noexcept;
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  ~LockFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes it (which releases its locks), unless a fork closed this copy.
  void reset() noexcept;

 private:
  friend int open_at(int dir, const std::string& name, int flags, LockFd& fd, mode_t mode);
  int fd_ = -1;
  unsigned long forks_ = 0;  // the process's forks into a child when it was opened
};

using vl::WithoutGil;  // see gil.hpp: it parks for good once the interpreter exits

// openat(2) with O_CLOEXEC added; `fd` receives the descriptor.
int open_at(int dir, const std::string& name, int flags, Fd& fd, mode_t mode = 0666);
int open_at(int dir, const std::string& name, int flags, LockFd& fd, mode_t mode = 0666);
// open(2) of a directory by path (links on the way followed), for the *at calls.
int open_directory(const std::string& path, Fd& fd);
int write_all(int fd, const char* data, size_t size);
// Appends the rest of the file open as `fd` to `data`.
int read_all(int fd, std::string& data);
int sync(int fd);  // fsync(2)
// fsync(2) of a directory. A file system that does not flush directories
// (EINVAL, ENOTSUP: some network and FUSE file systems) has nothing to flush,
// so that refusal is no error; every other failure is.
int sync_directory(int fd);

// An exclusive lock on the open file description `fd`, which must be open
// for writing (so that a user who may only read the file cannot take it).
// Conflicts with every other description of the file, in this process too.
// Returns EAGAIN when someone else holds a lock on it.
int try_write_lock(int fd);
// Whether a write lock that someone else holds keeps us from `fd`'s file (not
// only read locks: a writer holds a write lock; a reader, a read lock).
bool is_write_locked(int fd);
// The same lock, waiting for it without the interpreter lock. When a signal
// interrupts the wait, the interpreter's signal handlers run; an exception
// from one ends the wait (PyErrSet). Call it holding the interpreter lock.
int wait_for_write_lock(int fd);

// Whether the entry `name` of `dir`, not followed, is the file open as `fd`.
bool is_same_file(int dir, const std::string& name, int fd);
// Whether `name` in `dir` is a symbolic link (false when it is missing); with
// AT_FDCWD as `dir`, `name` may be a whole path.
bool is_link(int dir, const std::string& name);
// The entry names of `dir` but "." and "..", in listing order.
int list_names(int dir, std::vector<std::string>& names);
// Removes the entry `name` of `dir` itself, never what a link names: a
// directory together with everything below it, anything else by unlinking
// the name. Missing is removed.
int remove_entry(int dir, const std::string& name);
// Removes every entry of `dir` as `remove_entry` does.
int remove_contents(int dir);

// 16 random lowercase hexadecimal digits: a name part no other writer picks.
std::string random_hex();
// Whether `text` holds 16 lowercase hexadecimal digits from `pos` on.
bool has_random_hex_at(const std::string& text, size_t pos);

// ---------------------------------------------------------------------------
// Files the system puts into a project (project_files.cpp)
//
// Every file the system writes into a project directory goes through
// `replace_entry`: a temporary entry is made beside the final name with
// O_EXCL, write-locked by its writer from creation to rename, written,
// fsynced and renamed over the final name relative to the directory's
// descriptor; then the directory is fsynced. A reader, another writer or a
// crash meets the old file or the new one, never a part; a link at the final
// name is replaced, never followed. A temporary entry whose lock can be taken
// was left by a writer that died, and the next writer in that directory (or
// `remove_abandoned_temporaries`) removes it.

// Puts `data` at the entry `name` of `dir` as described above, with the mode
// 0666 less the umask, as open(2) would create it. Returns 0 or the errno of
// the step that failed; on failure `name` is untouched and no temporary
// entry is left. EISDIR: a directory holds the final name (never removed here).
int replace_entry(int dir, const std::string& name, std::string_view data);
// The same with exactly the permissions `mode`, whatever the umask.
int replace_entry(int dir, const std::string& name, std::string_view data, mode_t mode);
// The same, the bytes copied from the regular file open as `source`, from
// its start, whatever its file position.
int replace_entry_with_file(int dir, const std::string& name, int source);

// Removes the temporary entries of `dir` whose writers are gone (a reader's
// lock on one does not keep it).
void remove_abandoned_temporaries(int dir);

// Opens the entry `name` of `dir` for reading without following a link and
// checks that it is a regular file: ELOOP for a link, EINVAL for anything
// else that is not a regular file (a directory, a pipe, a device).
int open_regular_file(int dir, const std::string& name, Fd& fd);
// Creates `name` in `dir` exclusively (mode 0600) and copies into it the
// regular file open as `source`, from its start; nothing is left on failure.
int copy_into(int source, int dir, const std::string& name);

// A directory of this process's own, for an outside library that opens files
// by name and follows links on the way (the layout library turns even a
// /proc/self/fd path back into the name it points at). Made with mode 0700
// under a parent in which no other user can rename, remove or replace it,
// and removed with everything in it when it goes out of scope. Bytes move
// between it and the project through descriptors only.
class PrivateDirectory {
 public:
  // Under the system's temporary directory (tempfile.gettempdir(), which
  // honours TMPDIR). Needs the interpreter; raises OSError (PermissionError
  // where other users could move entries in that directory).
  static PrivateDirectory under_temporary_root();
  // Under the directory `parent` (a file-system text, links on the way
  // followed once: the library is handed a path without links). Errors name
  // `parent`, never the private directory.
  explicit PrivateDirectory(const std::string& parent);
  PrivateDirectory(PrivateDirectory&& other) noexcept = default;
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory();

  int fd() const noexcept { return dir_.get(); }
  // The path of the entry `name` in it, for the outside library.
  std::string path_of(const std::string& name) const { return path_ + "/" + name; }
  // Calls `work` with the path of the entry `name` (for the outside library
  // to read or write). An exception from it names `shown`, the project path
  // the user knows, wherever it named that path: no message shows a private
  // path.
  void use(const std::string& name, PyObject* shown, const std::function<void(const std::string& path)>& work) const;

 private:
  Fd parent_;
  std::string name_;
  std::string path_;
  Fd dir_;
  pid_t pid_;
};

// Has an outside library write a file by name and puts that file into the
// project: `write` gets the path of `file_name` in a new private directory
// (the library tells the format from that name), and the bytes it wrote are
// put at the entry `name` of `dir` by `replace_entry_with_file`. Raises
// OSError naming `shown` (the project path the user knows) when they cannot
// be; the private directory goes in every case.
void put_library_file(int dir, const std::string& name, PyObject* shown, const std::string& file_name,
                      const std::function<void(const std::string& path)>& write);
// The same for a library that may write no file at all: false then, and
// nothing is put.
bool put_library_file_if_written(int dir, const std::string& name, PyObject* shown, const std::string& file_name,
                                 const std::function<void(const std::string& path)>& write);

// Opens the project directory at `path` (a path object or text) for the
// writes into it: a link on the way or at its end is the user's
// configuration, followed now, once; its entries are then reached relative
// to the descriptor. Raises OSError naming `path`.
Fd open_project_directory(PyObject* path);

// The OSError subclass the interpreter raises for `error`, naming `path`.
[[noreturn]] void raise_os_error(int error, PyObject* path);
[[noreturn]] void raise_os_error(int error, const std::string& path);

}  // namespace vl::files
