// The one writer of files the system puts into a project, and the private
// directories in which outside libraries read and write by name.
//
// Temporary entries have a few fixed names per directory (slots), so that a
// writer finds what dead writers left by looking those names up, not by
// listing a directory that may hold many thousands of files. Only when more
// writers than there are slots run at once in one directory does a writer
// fall back to a random name; `remove_abandoned_temporaries` removes those
// too once their writer is gone.
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/objects.hpp"
#include "common/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vl::files {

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

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the temporary entry `name` unless its writer still holds it; true
// when it removed one. Best effort: an entry that cannot be opened for
// writing, or that someone holds a write lock on, is left for a later writer.
bool remove_if_abandoned(int dir, const std::string& name) {
  LockFd file;
  if (open_at(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, file) != 0) return false;
  if (!is_regular(file.get())) return false;
  int error = try_write_lock(file.get());
  // Only readers hold it: its writer, who locked it as it made it, is gone,
  // and no writer ever locks an entry it did not just make.
  if (error == EAGAIN && !is_write_locked(file.get())) error = 0;
  if (error != 0) return false;  // its writer is still at work
  // The writer may have renamed it into place after we opened it.
  if (!is_same_file(dir, name, file.get())) return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

// Creates the temporary entry `name` with `mode` (less the umask), locked;
// returns 0 or an errno (EEXIST and EAGAIN when the name is someone else's).
int create_locked(int dir, const std::string& name, mode_t mode, LockFd& fd) {
  LockFd created;
  int error = open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, created, mode);
  if (error == 0) error = try_write_lock(created.get());
  if (error != 0) return error;  // a clean-up holding it removes it
  // A clean-up that locked it between its creation and our lock removed it.
  struct stat st;
  if (::fstat(created.get(), &st) != 0 || st.st_nlink == 0) return EAGAIN;
  fd = std::move(created);
  return 0;
}

bool is_taken(int error) { return error == EEXIST || error == EAGAIN; }

// Takes a free slot, removing on the way every slot a dead writer left.
int create_temporary(int dir, mode_t mode, LockFd& fd, std::string& temporary) {
  temporary.clear();
  for (int slot = 0; slot < kSlots; ++slot) {
    const std::string name = slot_name(slot);
    if (!temporary.empty()) {
      remove_if_abandoned(dir, name);
      continue;
    }
    int error = create_locked(dir, name, mode, fd);
    if (error == EEXIST && remove_if_abandoned(dir, name)) error = create_locked(dir, name, mode, fd);
    if (error == 0) temporary = name;
    if (error != 0 && !is_taken(error)) return error;
  }
  if (!temporary.empty()) return 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temporary = temporary_name(random_hex());
    const int error = create_locked(dir, temporary, mode, fd);
    if (!is_taken(error)) return error;
  }
  return EEXIST;
}

// Copies the whole regular file `source` to the end of the empty file `target`.
int copy_contents(int source, int target) {
  off_t in = 0;
  bool kernel_copy = true;
  while (true) {
    ssize_t n = -1;
    if (kernel_copy) {
      n = ::copy_file_range(source, &in, target, nullptr, size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;  // across file systems or kinds this kernel cannot copy between
        continue;
      }
    } else {
      char buffer[1 << 16];
      n = ::pread(source, buffer, sizeof buffer, in);
      if (n > 0) {
        if (int error = write_all(target, buffer, static_cast<size_t>(n))) return error;
        in += n;
      }
    }
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

// The body shared by the writers: `fill` writes the temporary entry, made
// with `mode` less the umask.
template <class Fill>
int replace_entry_filled(int dir, const std::string& name, mode_t mode, Fill&& fill) {
  LockFd fd;
  std::string temporary;
  if (int error = create_temporary(dir, mode, fd, temporary)) return error;
  int error = fill(fd.get());
  if (error == 0) error = sync(fd.get());
  if (error == 0 && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);  // still ours: we hold its lock
    return error;
  }
  return sync_directory(dir);
}

}  // namespace

bool is_temporary_entry(const std::string& name) {
  const size_t n = name.size();
  if (n < 2 + 16 + kEndSize || name[0] != '.' || name.compare(n - kEndSize, kEndSize, kEnd) != 0) return false;
  const size_t hex = n - kEndSize - 16;
  return name[hex - 1] == '.' && has_random_hex_at(name, hex);
}

int replace_entry(int dir, const std::string& name, std::string_view data) {
  return replace_entry_filled(dir, name, 0666, [&](int fd) { return write_all(fd, data.data(), data.size()); });
}

int replace_entry(int dir, const std::string& name, std::string_view data, mode_t mode) {
  // Made for us alone and only then given its permissions: no one they leave
  // out can open it meanwhile.
  return replace_entry_filled(dir, name, 0600, [&](int fd) {
    if (::fchmod(fd, mode) != 0) return errno;
    return write_all(fd, data.data(), data.size());
  });
}

int replace_entry_with_file(int dir, const std::string& name, int source) {
  if (!is_regular(source)) return EINVAL;
  return replace_entry_filled(dir, name, 0666, [&](int fd) { return copy_contents(source, fd); });
}

void remove_abandoned_temporaries(int dir) {
  std::vector<std::string> names;
  list_names(dir, names);
  for (const std::string& name : names) {
    if (is_temporary_entry(name)) remove_if_abandoned(dir, name);
  }
}

int open_regular_file(int dir, const std::string& name, Fd& fd) {
  Fd opened;
  if (int error = open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, opened)) return error;
  if (!is_regular(opened.get())) return EINVAL;
  fd = std::move(opened);
  return 0;
}

int copy_into(int source, int dir, const std::string& name) {
  if (!is_regular(source)) return EINVAL;
  Fd target;
  if (int error = open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, target, 0600)) return error;
  const int error = copy_contents(source, target.get());
  if (error != 0) ::unlinkat(dir, name.c_str(), 0);
  return error;
}

void put_library_file(int dir, const std::string& name, PyObject* shown, const std::string& file_name,
                      const std::function<void(const std::string& path)>& write) {
  PrivateDirectory private_dir = PrivateDirectory::under_temporary_root();
  private_dir.use(file_name, shown, write);
  Fd written;
  int error = open_regular_file(private_dir.fd(), file_name, written);
  if (error == 0) {
    WithoutGil copying;
    error = replace_entry_with_file(dir, name, written.get());
  }
  if (error != 0) raise_os_error(error, shown);
}

Fd open_project_directory(PyObject* path) {
  const std::string text = paths::fs_path(path);
  Fd dir;
  if (int error = open_directory(text, dir)) raise_os_error(error, text);  // named as open() names it
  return dir;
}

bool keeps_others_out(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

namespace {

// The process that loaded this module. Only it keeps spare private
// directories: a forked child (a `multiprocessing` worker) ends with
// os._exit, which would leave its spares behind.
const pid_t loading_process = ::getpid();

// Private directories that no operation uses now, empty, kept for the next
// one. Making and removing a directory costs a journal commit and, where
// the file system is mounted with online discard, a wait for the device:
// more than loading a small cache takes. Removed when the interpreter exits.
struct Spare {
  Fd parent;
  std::string real_parent;
  std::string name;
  Fd dir;
};

struct Spares {
  std::mutex mutex;
  std::vector<Spare> kept;
};

constexpr size_t kMaxSpares = 4;

Spares& spares() {
  static Spares* kept = new Spares;  // never destroyed: the exit handler runs after static destructors may have
  return *kept;
}

// Whether the directory open as `dir` is still the entry `name` of `parent`,
// ours alone, in a parent that keeps others out.
bool is_still_private(int parent, const std::string& name, int dir) {
  struct stat st;
  return is_same_file(parent, name, dir) && ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0 && keeps_others_out(parent);
}

void remove_directory(int parent, const std::string& name, int dir) {
  remove_contents(dir);
  // Its name is removed only while it still names this directory.
  if (is_same_file(parent, name, dir)) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

void remove_spares() {
  if (::getpid() != loading_process) return;  // a forked child exiting: the spares are its parent's
  std::lock_guard<std::mutex> hold(spares().mutex);
  for (Spare& spare : spares().kept) remove_directory(spare.parent.get(), spare.name, spare.dir.get());
  spares().kept.clear();
}

void remove_spares_at_exit() {
  static std::once_flag registered;
  std::call_once(registered, [] { Py_AtExit(remove_spares); });
}

// A spare under `real_parent`, if one is kept and still private.
bool take_spare(const std::string& real_parent, Spare& taken) {
  if (::getpid() != loading_process) return false;
  {
    std::lock_guard<std::mutex> hold(spares().mutex);
    std::vector<Spare>& kept = spares().kept;
    auto found = std::find_if(kept.begin(), kept.end(), [&](const Spare& s) { return s.real_parent == real_parent; });
    if (found == kept.end()) return false;
    taken = std::move(*found);
    kept.erase(found);
  }
  if (is_still_private(taken.parent.get(), taken.name, taken.dir.get())) return true;
  taken = Spare{};  // moved or changed by someone with our rights: left to them
  return false;
}

bool keep_spare(Spare& spare) {
  if (::getpid() != loading_process) return false;
  if (!is_still_private(spare.parent.get(), spare.name, spare.dir.get())) return false;
  std::lock_guard<std::mutex> hold(spares().mutex);
  if (spares().kept.size() >= kMaxSpares) return false;
  spares().kept.push_back(std::move(spare));
  return true;
}

}  // namespace

PrivateDirectory PrivateDirectory::under_temporary_root() {
  Ref tempfile = import("tempfile");
  Ref root = call_method(tempfile, VL_ID("gettempdir"));
  return PrivateDirectory(paths::fs_path(root.get()));
}

PrivateDirectory::PrivateDirectory(const std::string& parent) : pid_(::getpid()) {
  // The layout library reads every link on a path back into its target
  // before it opens the file, and names the target in its messages: a path
  // without links is one it opens and names as given.
  if (parent.find('\0') != std::string::npos) raise_os_error(EINVAL, parent);
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
  if (real == nullptr) raise_os_error(errno, parent);
  const std::string real_parent = real.get();
  const std::string prefix = real_parent == "/" ? "" : real_parent;
  Spare spare;
  if (take_spare(real_parent, spare)) {
    parent_ = std::move(spare.parent);
    name_ = std::move(spare.name);
    path_ = prefix + "/" + name_;
    dir_ = std::move(spare.dir);
    return;
  }
  remove_spares_at_exit();
  if (int error = open_directory(real_parent, parent_)) raise_os_error(error, parent);
  if (!keeps_others_out(parent_.get())) {
    Ref shown = paths::fs_text(parent);
    PyErr_Format(PyExc_PermissionError,
                 "Other users can move entries in %R: it cannot hold a private directory for the files that "
                 "outside libraries write and read.",
                 shown.get());
    throw_error();
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = "vorlane-" + random_hex();
    if (::mkdirat(parent_.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      raise_os_error(errno, parent);
    }
    Fd opened;
    if (int error = open_at(parent_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, opened)) {
      raise_os_error(error, parent);
    }
    name_ = name;
    path_ = prefix + "/" + name;
    dir_ = std::move(opened);
    return;
  }
  raise_os_error(EEXIST, parent);
}

namespace {

// `text` with every `from` in it replaced by `to` (a new reference; the same
// object when there is none).
Ref replaced(PyObject* text, PyObject* from, PyObject* to) {
  if (!PyUnicode_Check(text)) return Ref::borrow(text);
  return check(PyUnicode_Replace(text, from, to, -1));
}

// Has the exception `error` name `shown` wherever its arguments or file names
// named one of `paths`.
void name_shown_path(PyObject* error, const std::vector<std::string>& paths, PyObject* shown) {
  Ref shown_text = paths::fs_text(paths::fs_path(shown));
  for (const std::string& path : paths) {
    Ref path_text = paths::fs_text(path);
    Ref args = getattr(error, VL_ID("args"));
    if (!PyTuple_Check(args.get())) return;
    const Py_ssize_t size = PyTuple_GET_SIZE(args.get());
    Ref named = check(PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyTuple_SET_ITEM(named.get(), i, replaced(PyTuple_GET_ITEM(args.get(), i), path_text.get(), shown_text.get()).release());
    }
    setattr(error, VL_ID("args"), named);
    if (!PyErr_GivenExceptionMatches(error, PyExc_OSError)) continue;
    for (PyObject* attribute : {VL_ID("filename"), VL_ID("filename2")}) {
      Ref file_name = getattr(error, attribute);
      setattr(error, attribute, replaced(file_name.get(), path_text.get(), shown_text.get()));
    }
  }
}

}  // namespace

void PrivateDirectory::use(const std::string& name, PyObject* shown,
                           const std::function<void(const std::string& path)>& work) const {
  try {
    work(path_of(name));
  } catch (const PyErrSet&) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    // The library writes "<directory>//<name>" for a file it creates. Where
    // the renaming fails, the library's own message is still the better one.
    capture_exception([&] { name_shown_path(error.get(), {path_ + "//" + name, path_of(name)}, shown); });
    reraise(error);
  }
}

PrivateDirectory::~PrivateDirectory() {
  if (!dir_) return;  // moved from, or never made
  // A forked child's copy on the thread that forked: the operation, and the
  // directory, belong to the parent.
  if (pid_ != ::getpid()) return;
  if (remove_contents(dir_.get()) == 0) {
    const std::string real_parent = path_.substr(0, path_.size() - name_.size() - 1);
    Spare spare{std::move(parent_), real_parent.empty() ? "/" : real_parent, std::move(name_), std::move(dir_)};
    if (keep_spare(spare)) return;
    remove_directory(spare.parent.get(), spare.name, spare.dir.get());
    return;
  }
  remove_directory(parent_.get(), name_, dir_.get());
}

}  // namespace vl::files
