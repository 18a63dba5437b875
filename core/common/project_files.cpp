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

#include <cerrno>
#include <cstdlib>
#include <memory>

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

// Whether `name` is one of the writer's temporary entries: ".save.", 16
// hexadecimal digits, ".tmp" (also ".<name>.<16 digits>.tmp" of older writers).
bool is_temporary_entry(const std::string& name) {
  const size_t n = name.size();
  if (n < 2 + 16 + kEndSize || name[0] != '.' || name.compare(n - kEndSize, kEndSize, kEnd) != 0) return false;
  const size_t hex = n - kEndSize - 16;
  return name[hex - 1] == '.' && has_random_hex_at(name, hex);
}

// Whether no user but this process's own (or root) can rename, remove or
// replace entries of the directory open as `dir`: it belongs to us or to
// root, and its group and others may not write it, or it is sticky.
bool keeps_others_out(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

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

bool put_library_file_if_written(int dir, const std::string& name, PyObject* shown, const std::string& file_name,
                                 const std::function<void(const std::string& path)>& write) {
  PrivateDirectory private_dir = PrivateDirectory::under_temporary_root();
  private_dir.use(file_name, shown, write);
  Fd written;
  int error = open_regular_file(private_dir.fd(), file_name, written);
  if (error == ENOENT) return false;
  if (error == 0) {
    WithoutGil copying;
    error = replace_entry_with_file(dir, name, written.get());
  }
  if (error != 0) raise_os_error(error, shown);
  return true;
}

void put_library_file(int dir, const std::string& name, PyObject* shown, const std::string& file_name,
                      const std::function<void(const std::string& path)>& write) {
  if (!put_library_file_if_written(dir, name, shown, file_name, write)) raise_os_error(ENOENT, shown);
}

Fd open_project_directory(PyObject* path) {
  const std::string text = paths::fs_path(path);
  Fd dir;
  if (int error = open_directory(text, dir)) raise_os_error(error, text);  // named as open() names it
  return dir;
}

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
    path_ = (real_parent == "/" ? "" : real_parent) + "/" + name;
    dir_ = std::move(opened);
    return;
  }
  raise_os_error(EEXIST, parent);
}

namespace {

// Has the exception `error` name `shown` wherever its arguments or file
// names named one of `paths`.
void name_shown_path(PyObject* error, const std::vector<std::string>& paths, PyObject* shown) {
  Ref shown_text = paths::fs_text(paths::fs_path(shown));
  std::vector<Ref> path_texts;
  for (const std::string& path : paths) path_texts.push_back(paths::fs_text(path));
  // The text with each path in it replaced (the same object when it is no text).
  auto renamed = [&](PyObject* text) {
    Ref result = Ref::borrow(text);
    if (!PyUnicode_Check(text)) return result;
    for (const Ref& path_text : path_texts) {
      result = check(PyUnicode_Replace(result.get(), path_text.get(), shown_text.get(), -1));
    }
    return result;
  };
  Ref args = getattr(error, VL_ID("args"));
  if (PyTuple_Check(args.get())) {
    const Py_ssize_t size = PyTuple_GET_SIZE(args.get());
    Ref named = check(PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyTuple_SET_ITEM(named.get(), i, renamed(PyTuple_GET_ITEM(args.get(), i)).release());
    }
    setattr(error, VL_ID("args"), named);
  }
  if (!PyErr_GivenExceptionMatches(error, PyExc_OSError)) return;
  for (PyObject* attribute : {VL_ID("filename"), VL_ID("filename2")}) {
    Ref file_name = getattr(error, attribute);
    setattr(error, attribute, renamed(file_name.get()));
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
  remove_contents(dir_.get());
  // Its name is removed only while it still names this directory.
  if (is_same_file(parent_.get(), name_, dir_.get())) ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

}  // namespace vl::files
