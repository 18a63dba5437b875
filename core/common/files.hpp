// Files that are never seen half-written and never reached through a link
// someone planted: owned descriptors, work relative to an opened directory,
// exclusive creation, locks and flushes.
//
// Rules of use
// 1. Everything here is plain POSIX and never touches the interpreter (it
//    compiles without the interpreter's headers): it may run without the
//    interpreter lock (`WithoutGil`, gil.hpp) and in destructors while a
//    Python error is pending. Each call returns 0 or the errno of the step
//    that failed. The layer above it, which raises Python errors and lends
//    paths to outside libraries: file_names.hpp, output_directories.hpp,
//    project_writer.hpp and workspace.hpp.
// 2. Names are single entries of an opened directory (`dir`), so that no
//    link on the way is followed; AT_FDCWD with a whole path is the caller's
//    explicit choice to follow the links before the last component.
// 3. Every descriptor is close-on-exec from the moment it exists, so a
//    process started by another thread meanwhile never inherits one, and
//    none is 0, 1 or 2: in a host that closed its standard streams, a stray
//    write to them (a print for a console that is gone) would otherwise land
//    in a file the system holds open.
// 4. A lock is only ever taken on a `LockFd`, which a forked child closes;
//    the lock calls take nothing else.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::files {

// What the two kinds of owned descriptor share: the number, or -1.
class Descriptor {
 public:
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 protected:
  Descriptor() noexcept = default;
  ~Descriptor() = default;
  int fd_ = -1;
};

// One owned file descriptor, closed when it goes out of scope (which also
// releases a lock taken on it).
class Fd : public Descriptor {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept { fd_ = fd; }
  Fd(Fd&& other) noexcept { fd_ = std::exchange(other.fd_, -1); }
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  void reset(int fd = -1) noexcept;
};

// The descriptor of a file or directory locked (or to be locked) through its
// open file description. A process forked while it is open shares that
// description, and with it the lock, for as long as the child's copy stays
// open: a child that lives on (a worker of `multiprocessing`) would hold up
// every other save for its whole life. So a forked child closes, as it
// starts, its copies of every LockFd open at the fork; the LockFd objects it
// inherited on the thread that forked then leave that number alone, as it
// may by then name another file of the child's. Opened by `open_at`, which
// registers it with no fork in between.
class LockFd : public Descriptor {
 public:
  LockFd() noexcept = default;
  LockFd(LockFd&& other) noexcept { *this = std::move(other); }
  LockFd& operator=(LockFd&& other) noexcept;
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  ~LockFd() { reset(); }

  // Closes it (which releases its locks), unless a fork closed this copy.
  void reset() noexcept;

 private:
  friend int open_at(int dir, const std::string& name, int flags, LockFd& fd, mode_t mode);
  unsigned long forks_ = 0;  // the process's forks into a child when it was opened
};


// openat(2) with O_CLOEXEC added (and a descriptor below 3 moved above,
// rule 3); `fd` receives the descriptor.
int open_at(int dir, const std::string& name, int flags, Fd& fd, mode_t mode = 0666);
int open_at(int dir, const std::string& name, int flags, LockFd& fd, mode_t mode = 0666);
// Opens the directory at `path` relative to `dir` (AT_FDCWD: a whole path),
// for the *at calls: every link on the way and at its end is followed.
int open_directory_following(int dir, const std::string& path, Fd& fd);
// Opens the directory that is the entry `name` of `dir` itself: a link
// there is not followed (ELOOP, or ENOTDIR where the kernel says so), nor
// is anything else that is not a directory (ENOTDIR).
int open_directory_not_following(int dir, const std::string& name, Fd& fd);
int open_directory_not_following(int dir, const std::string& name, LockFd& fd);
int write_all(int fd, const char* data, size_t size);
// Appends the rest of the file open as `fd` to `data`.
int read_all(int fd, std::string& data);
int sync(int fd);  // fsync(2)
// fsync(2) of a directory. A file system that does not flush directories
// (EINVAL, ENOTSUP: some network and FUSE file systems) has nothing to flush,
// so that refusal is no error; every other failure is.
int sync_directory(int fd);
// Whether `fd` is open on a regular file.
bool is_regular(int fd);

// An exclusive lock on the open file description of `fd`, which must be
// open for writing (so that a user who may only read the file cannot take
// it). Conflicts with every other description of the file, in this process
// too. Returns EAGAIN when someone else holds a lock on it, for reading or
// writing. Waiting for it with the interpreter: `wait_for_write_lock`
// (project_writer.hpp).
int try_write_lock(const LockFd& fd);
// The same lock, waiting for it; EINTR when a signal interrupts the wait.
int write_lock(const LockFd& fd);
// Lets go of that lock, keeping the file open.
int unlock(const LockFd& fd);
// An exclusive lock on the directory open as `fd` (flock(2): a directory
// cannot be opened for writing), with the same answers.
int try_directory_lock(const LockFd& fd);

// Whether two answers of stat(2) are of one file: the one test of identity.
bool is_same_file(const struct stat& a, const struct stat& b);
// Whether the entry `name` of `dir`, not followed, is the file open as `fd`.
bool is_same_file(int dir, const std::string& name, int fd);
// Whether `a` and `b` are open on one file.
bool is_same_file(int a, int b);
// The text of the link `name` of `dir` into `target` ("" names the link
// open as `dir` itself, with AT_FDCWD `name` may be a whole path): 0, or an
// errno (EINVAL where it is no link).
int read_link(int dir, const std::string& name, std::string& target);
// Whether `name` in `dir` is a symbolic link (false when it is missing); with
// AT_FDCWD as `dir`, `name` may be a whole path.
bool is_link(int dir, const std::string& name);
// What the entry `name` of `dir`, not followed, is when it is no regular
// file, for a message: "a directory", "a named pipe (FIFO)", "a socket", "a
// character device", "a block device", "a symbolic link"; nullptr for a
// regular file, or when it cannot be told (gone meanwhile).
const char* kind_of_entry(int dir, const std::string& name);
// The entry names of `dir` but "." and "..", in listing order.
int list_names(int dir, std::vector<std::string>& names);
// Removes the entry `name` of `dir` itself, never what a link names: a
// directory together with everything below it, anything else by unlinking
// the name. Missing is removed.
int remove_entry(int dir, const std::string& name);
// Removes every entry of `dir` as `remove_entry` does.
int remove_contents(int dir);

// Holds the mutex that fork() waits for, so that a forked child never
// inherits it locked: for short bookkeeping that a child must find whole (no
// Python code, no waiting while it is held). The LockFd registry uses it.
std::unique_lock<std::mutex> hold_off_forks();

// 16 random lowercase hexadecimal digits (hex.hpp): a name part no other
// writer picks.
std::string random_hex();

// How many random names `make_at_random_name` tries: with 64 random bits,
// a second clash already says that something else is wrong.
inline constexpr int kRandomNameAttempts = 100;

// Makes an entry exclusively at a random name, `prefix` + `random_hex()` +
// `suffix`, which `name` receives: `make(name)` makes it and answers 0, an
// errno, or EEXIST or EAGAIN when the name turned out to be someone else's,
// after which a new name is tried. EEXIST when every name tried was taken.
template <class Make>
int make_at_random_name(std::string_view prefix, std::string_view suffix, std::string& name, Make&& make) {
  for (int attempt = 0; attempt < kRandomNameAttempts; ++attempt) {
    name.assign(prefix).append(random_hex()).append(suffix);
    const int error = make(name);
    if (error != EEXIST && error != EAGAIN) return error;
  }
  return EEXIST;
}

// ---------------------------------------------------------------------------
// The one writer of files the system puts into a project (writer.cpp)
//
// A temporary entry is made beside the final name with O_EXCL and mode 0600,
// write-locked by its writer from creation to rename, written, given the
// file's own mode (`fchmod`) and put at the final name relative to the
// directory's descriptor (`rename_into_place`: exchanged with the file it
// replaces, which then goes from the temporary's name). No other user can
// open the entry meanwhile, a reader or a crash meets the old file or the
// new one, never a part, and a link at the final name is replaced, never
// followed. An entry that nobody holds a lock on was left by a writer that
// died (or by one that died between the exchange and the removal of the old
// file): a later writer in that directory (or
// `remove_abandoned_temporaries`) removes it while it holds that entry's
// lock itself; an entry anyone locks is left alone. An old file exchanged
// out while someone held it (its own writer just after its rename, or
// another writer about to exchange it) is removed by that holder once it
// lets go, so that overlapping saves leave no temporary behind.

// How much of a write reaches the disk before the call returns.
enum class Flush {
  // Outputs the system rebuilds on demand: replaced atomically, not flushed.
  kNone,
  // Data: the file is flushed before the rename and the directory after it.
  kData,
};

// What a file made by open(2) with 0666 gets in the directory `dir`: its
// mode (0666 less the umask, or bound by the directory's default ACL, which
// then takes the umask's place) and its access ACL, as its value in the
// extended attribute (access_acl.hpp; empty where it gets none, its mode
// saying everything).
struct Creation {
  mode_t mode = 0;
  std::string access_acl;
};
Creation creation_of(int dir);
// Its mode alone.
mode_t creation_mode(int dir);

// Puts `data` at the entry `name` of `dir` as described above, with the mode
// `mode`. Returns 0 or the errno of the step that failed. A failure before
// the rename leaves `name` untouched and no temporary entry behind; a failed
// flush of the directory (Flush::kData) is reported with the new file
// already in place. EISDIR: a directory holds the final name (never removed
// here).
int replace_entry(int dir, const std::string& name, std::string_view data, Flush flush, mode_t mode);
// The same, the bytes copied from the regular file open as `source`, from
// its start, whatever its file position.
int replace_entry_with_file(int dir, const std::string& name, int source, Flush flush, mode_t mode);
// The same, `fill(fd)` writing the temporary entry open as `fd` (and giving
// it anything else it needs before its mode, such as its ACL): 0 or an errno.
int replace_entry_filled_by(int dir, const std::string& name, Flush flush, mode_t mode,
                            const std::function<int(int fd)>& fill);

// Where the file a rename puts into place comes from, which decides how the
// file it replaces is removed once the two are exchanged.
enum class Source {
  // A directory of this process's own, which nothing else removes entries
  // from: the old file is removed from there at once.
  kPrivateDirectory,
  // A temporary entry beside the final name, where other writers remove
  // what dead writers left: the old file, then at the temporary's name, is
  // removed only while this writer holds its lock, as any clean-up would.
  kTemporaryBeside,
};

// Puts the entry `name` of `from` at `entry` of `dir` (one file system).
// Where a file is at `entry`, the two are exchanged in one step
// (`RENAME_EXCHANGE`) and the old file is then removed from `name` of
// `from`: a file system frees its blocks as cheaply there, but a rename over
// it has some (ext4) write the new file out at once. Where nothing is there
// to exchange with, where the file system cannot exchange, or where the old
// file cannot be held as `Source::kTemporaryBeside` needs (another user's,
// locked by someone else, not a regular file), a rename over it. A link at
// `entry` is replaced itself, never followed; a directory there is never
// replaced (EISDIR). A crash leaves the old file or the new one at `entry`.
int rename_into_place(int from, const std::string& name, int dir, const std::string& entry, Source source);

// Removes the temporary entries of `dir` whose writers are gone.
void remove_abandoned_temporaries(int dir);

// Opens the entry `name` of `dir` for reading without following a link and
// checks that it is a regular file: ELOOP for a link, EISDIR for a
// directory, EINVAL for anything else that is not a regular file (a pipe, a
// device). It never waits for a pipe's other end.
int open_regular_file(int dir, const std::string& name, Fd& fd);
// The same, open for writing so that it can be write-locked (see
// try_write_lock); a pipe without a reader is EINVAL too.
int open_regular_file_to_lock(int dir, const std::string& name, LockFd& fd);
// Creates `name` in `dir` exclusively (mode 0600) and copies into it the
// regular file open as `source`, from its start; nothing is left on failure.
int copy_into(int source, int dir, const std::string& name);

// ---------------------------------------------------------------------------
// Files an outside library wrote (library_files.cpp)

// The formats the layout library writes, told from the suffix of the name
// the system gives the file in its private directory, which is what the
// library chooses its format by: "cell.gds" (built cells and show files)
// and "celldb.temp.gds" (the cache) are GDS, "report.lyrdb" a report
// database. The mapping covers those names. The other suffixes it maps
// (".gds2", ".gdsii", ".oas", ".oasis", in any case) are names the system
// never gives; it is no account of the names the library understands (it
// writes ".gds.gz" as compressed GDS, which is kOther here, only known not
// to be empty), so a private name given anew must be one the mapping covers.
enum class LibraryFormat { kOther, kGds, kOasis, kReportDatabase };
LibraryFormat library_format(std::string_view name);

// Whether the regular file open as `fd`, written in `format`, shows that it
// is whole: not empty, and ending with its format's end record (GDS: ENDSTR,
// or UNITS in a library without cells, then ENDLIB, then nothing but zero
// padding; OASIS: the 256-byte END record, its fields filling it exactly; a
// report database: its closing tag, then only white space). Only the file's
// last few KiB are read. A file of another format shows no more than that
// it is not empty. Returns 0, or the errno of a failed read.
int check_whole(int fd, LibraryFormat format, bool& whole);

}  // namespace vl::files
