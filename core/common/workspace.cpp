// Private directories: where outside libraries read and write by name.
//
// A private directory is only as private as the directories above it: the
// library opens the whole path by name, so another user who may rename any
// directory on that path could put a link in its place between our checks
// and the library's open. So its parent, and every directory above it up to
// "/", must be one no other user can change: owned by this user or root,
// writable by group or others only when sticky.
//
// Making and removing a directory for every output would be most of an
// output's cost, so the process keeps one per parent for its life: checked
// out by one operation at a time, emptied when the operation ends, locked
// (flock) for as long as it lives so that no other process takes it for a
// leftover. The first time a process makes one under a parent, it removes
// the private directories there of its own user that nobody holds: what a
// killed process left. A forked child makes its own; the parent's are left
// to the parent.
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vl::files {

namespace {

constexpr char kPrefix[] = ".vorlane-";
constexpr size_t kPrefixSize = sizeof kPrefix - 1;
constexpr int kAttempts = 100;
// Idle private directories a process keeps.
constexpr size_t kKeptIdle = 4;

}  // namespace

struct Workspace::Directory {
  std::string key;          // the parent's path as the operations name it
  std::string parent_path;  // the parent's real path
  bool in_temporary_root = false;
  Fd parent;
  std::string name;  // its entry in the parent
  std::string path;  // parent_path + "/" + name
  LockFd dir;        // locked for its life
  pid_t pid = 0;
  bool busy = false;
};

namespace {

using Directory = Workspace::Directory;

// The process's private directories. Never destroyed: a thread parked at
// interpreter exit may still hold one; `remove_idle_at_exit` removes the
// others. Guarded by the mutex fork() waits for, held only for bookkeeping.
std::vector<std::unique_ptr<Directory>>* const directories = new std::vector<std::unique_ptr<Directory>>;

bool is_private_name(const std::string& name) {
  return name.size() == kPrefixSize + 16 && name.compare(0, kPrefixSize, kPrefix) == 0 &&
         has_random_hex_at(name, kPrefixSize);
}

// Whether no user but this one (or root) can rename, remove or replace
// entries of the directory open as `dir`.
bool keeps_others_out(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Opens the directory at the real path `path` from "/" one name at a time,
// never following a link, and checks each directory on the way: `parent`
// receives it when all of them keep other users out.
bool open_trusted(const std::string& path, Fd& parent) {
  // O_PATH: passing through a directory needs only the right to search it.
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;
  Fd dir;
  if (path.empty() || path[0] != '/' || open_at(AT_FDCWD, "/", kFlags, dir) != 0) return false;
  if (!keeps_others_out(dir.get())) return false;
  size_t start = 1;
  while (start < path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) {
      Fd next;
      if (open_at(dir.get(), path.substr(start, end - start), kFlags, next) != 0) return false;
      if (!keeps_others_out(next.get())) return false;
      dir = std::move(next);
    }
    start = end + 1;
  }
  // Opened for reading where we may, so that it can be listed for leftovers.
  Fd readable;
  if (open_at(dir.get(), ".", O_RDONLY | O_DIRECTORY, readable) == 0) dir = std::move(readable);
  parent = std::move(dir);
  return true;
}

// The real path of `path`, or "" when it cannot be had.
std::string real_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// Removes the private directories of this user in `parent` that nobody
// holds: each while holding its lock, so no live process loses its own.
void remove_abandoned(int parent) {
  std::vector<std::string> names;
  if (list_names(parent, names) != 0) return;
  for (const std::string& name : names) {
    if (!is_private_name(name)) continue;
    LockFd dir;
    if (open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dir) != 0) continue;
    struct stat st;
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (try_directory_lock(dir) != 0 || !is_same_file(parent, name, dir.get())) continue;
    remove_entry(parent, name);
  }
}

// Makes a private directory in `parent` (at `parent_path`), checked out.
std::unique_ptr<Directory> make_directory(const std::string& parent_path, Fd parent, bool in_temporary_root,
                                          int& error) {
  remove_abandoned(parent.get());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto made = std::make_unique<Directory>();
    made->name = kPrefix + random_hex();
    if (::mkdirat(parent.get(), made->name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      error = errno;
      return nullptr;
    }
    error = open_at(parent.get(), made->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, made->dir);
    if (error != 0) {
      ::unlinkat(parent.get(), made->name.c_str(), AT_REMOVEDIR);
      return nullptr;
    }
    // A clean-up of another process may have taken it for a leftover before
    // we locked it; a file system without locks leaves it unlocked (and then
    // no clean-up can take it either).
    const int locked = try_directory_lock(made->dir);
    if (locked == EAGAIN || !is_same_file(parent.get(), made->name, made->dir.get())) continue;
    // The umask may have left bits out, never added any: make it exactly ours.
    ::fchmod(made->dir.get(), 0700);
    made->parent_path = parent_path;
    made->in_temporary_root = in_temporary_root;
    made->path = (parent_path == "/" ? "" : parent_path) + "/" + made->name;
    made->parent = std::move(parent);
    made->pid = ::getpid();
    made->busy = true;
    return made;
  }
  error = EEXIST;
  return nullptr;
}

// Whether the private directory is still at its path (a build directory
// removed with everything in it takes it along).
bool is_in_place(const Directory& directory) {
  struct stat named, opened;
  return ::stat(directory.path.c_str(), &named) == 0 && ::fstat(directory.dir.get(), &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Checks out an idle private directory of this process under the parent
// that operations name `key`; one that is no longer in place is dropped. A
// forked child drops what it inherited: those are the parent's to use and
// remove.
Directory* check_out(const std::string& key) {
  const pid_t pid = ::getpid();
  // Dropped only once the mutex is let go: closing a LockFd takes it too.
  std::vector<std::unique_ptr<Directory>> dropped;
  auto drop_if = [&](auto&& drops) {
    const auto guard = hold_off_forks();
    for (auto at = directories->begin(); at != directories->end();) {
      if (!drops(**at)) {
        ++at;
        continue;
      }
      dropped.push_back(std::move(*at));
      at = directories->erase(at);
    }
  };
  drop_if([&](const Directory& directory) { return directory.pid != pid; });
  Directory* found = nullptr;
  {
    const auto guard = hold_off_forks();
    for (const auto& directory : *directories) {
      if (!directory->busy && directory->key == key) {
        directory->busy = true;
        found = directory.get();
        break;
      }
    }
  }
  if (found == nullptr || is_in_place(*found)) return found;
  drop_if([&](const Directory& directory) { return &directory == found; });
  return nullptr;
}

// Hands an emptied private directory back, as the most recently used.
void check_in(Directory* returned) {
  const auto guard = hold_off_forks();
  const auto at = std::find_if(directories->begin(), directories->end(),
                               [&](const auto& directory) { return directory.get() == returned; });
  if (at == directories->end()) return;
  std::rotate(at, at + 1, directories->end());
  returned->busy = false;
}

// Removes the private directory `directory` itself, unless something else
// has taken its name meanwhile.
int remove_directory(const Directory& directory) {
  if (!is_same_file(directory.parent.get(), directory.name, directory.dir.get())) return 0;
  return remove_entry(directory.parent.get(), directory.name);
}

// Adds a new private directory, checked out. Beyond a few idle ones (one
// per build directory a process works in, as a rule), the least recently
// used go: a process that works in many projects in turn keeps neither
// their directories nor two descriptors for each.
Directory* keep(std::unique_ptr<Directory> made) {
  Directory* kept = made.get();
  std::vector<std::unique_ptr<Directory>> surplus;
  {
    const auto guard = hold_off_forks();
    directories->push_back(std::move(made));
    size_t idle = std::count_if(directories->begin(), directories->end(), [](const auto& d) { return !d->busy; });
    for (auto at = directories->begin(); idle > kKeptIdle && at != directories->end();) {
      if ((*at)->busy) {
        ++at;
        continue;
      }
      surplus.push_back(std::move(*at));
      at = directories->erase(at);
      --idle;
    }
  }
  for (const auto& directory : surplus) remove_directory(*directory);
  return kept;
}

// Removes the idle private directories of this process as it exits, and
// what processes that ended without their clean-up (killed, or children
// that left by `_exit`) left beside them.
void remove_idle_at_exit() {
  const pid_t pid = ::getpid();
  std::vector<int> parents;
  {
    const auto guard = hold_off_forks();
    for (const auto& directory : *directories) {
      if (directory->pid != pid || directory->busy) continue;
      remove_directory(*directory);
      parents.push_back(directory->parent.get());  // the entries are never freed at exit
    }
  }
  for (int parent : parents) remove_abandoned(parent);  // its locks take the mutex
}

const bool exit_clean_up_installed = std::atexit(remove_idle_at_exit) == 0;

// A private directory under the directory at `path`, when it and every
// directory above it pass; null with `error` otherwise (0 when they do not
// pass). They are checked when the process makes its private directory
// there: only the owner of a directory on the way, or root, could change
// them since.
Directory* private_directory_under(const std::string& path, bool in_temporary_root, int& error) {
  error = 0;
  if (Directory* idle = check_out(path)) return idle;
  const std::string real = real_path(path);
  if (real.empty()) return nullptr;
  Fd parent;
  if (!open_trusted(real, parent)) return nullptr;
  WithoutGil making;
  std::unique_ptr<Directory> made = make_directory(real, std::move(parent), in_temporary_root, error);
  if (!made) return nullptr;
  made->key = path;
  return keep(std::move(made));
}

// tempfile.gettempdir(); an empty Ref with the reason in `failure` when
// there is none to be had.
Ref temporary_root(Ref& failure) {
  Ref root;
  failure = capture_exception([&] { root = call_method(import("tempfile"), VL_ID("gettempdir")); });
  return root;
}

[[noreturn]] void refuse(PyObject* build_dir_path, PyObject* temporary_path, PyObject* failure) {
  // Named as texts, as the user wrote them: the settings give the build directory as a path object.
  Ref build_dir = paths::fs_text(paths::fs_path(build_dir_path));
  Ref temporary = temporary_path ? paths::fs_text(paths::fs_path(temporary_path)) : Ref();
  const char* rule =
      "a private directory for the files that outside libraries read and write needs a parent that no other user "
      "can change: it and every directory above it must belong to you or root and be writable by group or others "
      "only when sticky";
  if (!temporary) {
    raise(PyExc_PermissionError, "Neither the build directory %R nor a temporary directory (TMPDIR: %S) can be used: %s",
          build_dir.get(), failure, rule);
  }
  raise(PyExc_PermissionError, "Neither the build directory %R nor the temporary directory %R (TMPDIR) can be used: %s",
        build_dir.get(), temporary.get(), rule);
}

// Has the exception `error` name `shown` wherever its arguments or file
// names named one of `paths`; its texts say where the file lay besides,
// when `where` is given.
void name_shown_path(PyObject* error, const std::vector<std::string>& paths, PyObject* shown, PyObject* where) {
  Ref shown_text = paths::fs_text(paths::fs_path(shown));
  Ref shown_where = where != nullptr ? concat({shown_text, where}) : shown_text;
  std::vector<Ref> path_texts;
  for (const std::string& path : paths) path_texts.push_back(paths::fs_text(path));
  // The text with each path in it replaced (the same object when it is no text).
  auto renamed = [&](PyObject* text, const Ref& replacement) {
    Ref result = Ref::borrow(text);
    if (!PyUnicode_Check(text)) return result;
    for (const Ref& path_text : path_texts) {
      result = check(PyUnicode_Replace(result.get(), path_text.get(), replacement.get(), -1));
    }
    return result;
  };
  Ref args = getattr(error, VL_ID("args"));
  if (PyTuple_Check(args.get())) {
    const Py_ssize_t size = PyTuple_GET_SIZE(args.get());
    Ref named = check(PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyTuple_SET_ITEM(named.get(), i, renamed(PyTuple_GET_ITEM(args.get(), i), shown_where).release());
    }
    setattr(error, VL_ID("args"), named);
  }
  if (!PyErr_GivenExceptionMatches(error, PyExc_OSError)) return;
  for (PyObject* attribute : {VL_ID("filename"), VL_ID("filename2")}) {
    Ref file_name = getattr(error, attribute);
    setattr(error, attribute, renamed(file_name.get(), shown_text));
  }
}

bool is_full(int error) { return error == ENOSPC || error == EDQUOT; }

// " (in the temporary directory '<root>', TMPDIR)": where a file in a
// private directory under the temporary directory `root` lay.
Ref in_temporary_directory(const std::string& root) {
  Ref root_text = paths::fs_text(root);
  return check(PyUnicode_FromFormat(" (in the temporary directory %R, TMPDIR)", root_text.get()));
}

// OSError(ENOSPC) saying the temporary directory `root` has no room for a
// copy of `shown`.
[[noreturn]] void raise_no_room(const std::string& root, PyObject* shown) {
  Ref root_text = paths::fs_text(root);
  Ref shown_text = paths::fs_text(paths::fs_path(shown));  // a path object named as its text
  Ref message = check(PyUnicode_FromFormat("No space in the temporary directory %R (TMPDIR) for a copy of %R",
                                           root_text.get(), shown_text.get()));
  Ref number = check(PyLong_FromLong(ENOSPC));
  reraise(call(reinterpret_cast<PyObject*>(PyExc_OSError), {number, message}));
}

// OSError saying that the file the library wrote for `shown` (in the
// temporary directory `root`, when given) is not whole.
[[noreturn]] void raise_cut_short(PyObject* shown, const std::string* root) {
  Ref shown_text = paths::fs_text(paths::fs_path(shown));
  Ref where = root != nullptr ? in_temporary_directory(*root) : str("");
  raise(PyExc_OSError,
        "The layout library's write of %R%U was cut short: the file it wrote does not end as its format ends "
        "(no room left on the device or a disk quota reached are the usual causes); %R is left as it was",
        shown_text.get(), where.get(), shown_text.get());
}

}  // namespace

Workspace::Workspace(PyObject* build_dir) {
  // Where the build directory cannot hold one (someone else may change it
  // or a directory above it, or we may not write it), the temporary one can.
  int error = 0;
  directory_ = private_directory_under(paths::fs_path(build_dir), false, error);
  if (directory_ != nullptr) return;
  Ref failure;
  Ref root = temporary_root(failure);
  if (!root) refuse(build_dir, nullptr, failure.get());
  const std::string root_text = paths::fs_path(root.get());
  directory_ = private_directory_under(root_text, true, error);
  if (directory_ != nullptr) return;
  if (error != 0) raise_os_error(error, root_text);
  refuse(build_dir, root.get(), nullptr);
}

Workspace::~Workspace() {
  // What the operation left goes now; a directory that cannot be emptied is
  // dropped whole (it may hold a copy the size of the cache).
  if (remove_contents(directory_->dir.get()) == 0) {
    check_in(directory_);
    return;
  }
  std::unique_ptr<Directory> dropped;
  {
    const auto guard = hold_off_forks();
    const auto at = std::find_if(directories->begin(), directories->end(),
                                 [&](const auto& directory) { return directory.get() == directory_; });
    if (at == directories->end()) return;
    dropped = std::move(*at);
    directories->erase(at);
  }
  const int error = remove_directory(*dropped);
  if (error == 0) return;
  // Told, not raised: the operation itself is done. A pending error stays.
  PyObject* pending = PyErr_GetRaisedException();
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "The private directory %s could not be removed: %s",
                       dropped->path.c_str(), std::strerror(error)) < 0) {
    PyErr_WriteUnraisable(nullptr);
  }
  PyErr_SetRaisedException(pending);
}

int Workspace::fd() const noexcept { return directory_->dir.get(); }

void Workspace::use(const std::string& name, PyObject* shown,
                    const std::function<void(const std::string& path)>& work) const {
  const std::string path = directory_->path + "/" + name;
  // Ctrl-C and an exit raised inside the library's work leave it unchanged.
  Ref error = capture_exception([&] { work(path); });
  if (!error) return;
  // The library writes "<directory>//<name>" for a file it creates. Where
  // the renaming fails, the library's own message is still the better one.
  Ref renaming_error;
  try {
    Ref where = directory_->in_temporary_root ? in_temporary_directory(directory_->parent_path) : Ref();
    name_shown_path(error.get(), {directory_->path + "//" + name, path}, shown, where.get());
  } catch (const PyErrSet&) {
    renaming_error = Ref::steal(PyErr_GetRaisedException());
  }
  if (renaming_error && !PyErr_GivenExceptionMatches(renaming_error.get(), PyExc_Exception)) {
    raise_chained(renaming_error, error, false);  // Ctrl-C meanwhile: it wins, the library's error is its context
  }
  reraise(error);
}

namespace {

// Gives the library's file `file` what a file made in the directory `dir`
// gets: the directory's group where it is set-group-ID (the private
// directory is not: its mode is exactly 0700), and `mode`, the mode the one
// writer gives its files there. EPERM: the group is one this user may not
// give a file (not one of its groups); the kernel gives it to a file made
// in the directory, so a copy gets it.
int make_as_made_in(int file, const struct stat& dir, mode_t mode) {
  struct stat st;
  if (::fstat(file, &st) != 0) return errno;
  const bool group_differs = (dir.st_mode & S_ISGID) != 0 && st.st_gid != dir.st_gid;
  if (group_differs && ::fchown(file, static_cast<uid_t>(-1), dir.st_gid) != 0) return errno;
  if ((st.st_mode & 07777) != mode && ::fchmod(file, mode) != 0) return errno;
  return 0;
}

// Puts the regular file `file` (the entry `name` of `from`) at `entry` of
// `dir`, as a file made there: a rename on one file system, a copy through
// the one writer otherwise.
int move_or_copy(int from, const std::string& name, int file, int dir, const std::string& entry, Flush flush) {
  struct stat source, target;
  if (::fstat(from, &source) != 0 || ::fstat(dir, &target) != 0) return errno;
  const mode_t mode = creation_mode(dir);
  if (source.st_dev == target.st_dev) {
    int error = make_as_made_in(file, target, mode);
    if (error == 0 && flush == Flush::kData) error = sync(file);
    if (error == 0) {
      error = rename_into_place(from, name, dir, entry, Source::kPrivateDirectory);
      if (error == 0) return flush == Flush::kData ? sync_directory(dir) : 0;
      if (error != EXDEV) return error;  // two mounts of one file system: copied
    } else if (error != EPERM) {
      return error;  // EPERM: a group that only the kernel gives a file made there, as a copy is
    }
  }
  return replace_entry_with_file(dir, entry, file, flush, mode);
}

}  // namespace

bool Workspace::publish(const std::string& name, int dir, const std::string& entry, PyObject* shown,
                        Flush flush) const {
  Fd written;
  int error = open_regular_file(fd(), name, written);
  if (error == ENOENT) return false;
  bool whole = false;
  if (error == 0) {
    WithoutGil publishing;
    // The library tells the format from the name it was given, as we do.
    error = check_whole(written.get(), library_format(name), whole);
    if (error == 0 && whole) error = move_or_copy(fd(), name, written.get(), dir, entry, flush);
  }
  if (error != 0) raise_os_error(error, shown);
  if (!whole) raise_cut_short(shown, directory_->in_temporary_root ? &directory_->parent_path : nullptr);
  return true;
}

void Workspace::bring_in(int source_dir, const std::string& source_name, int source, const std::string& name,
                         PyObject* shown) const {
  int error = 0;
  {
    WithoutGil bringing;
    // A second name for the very file that was opened: no copy, whatever its
    // size. Made from the name, so it is checked to be that file.
    if (::linkat(source_dir, source_name.c_str(), fd(), name.c_str(), 0) == 0) {
      if (is_same_file(fd(), name, source)) return;
      ::unlinkat(fd(), name.c_str(), 0);
    }
    error = copy_into(source, fd(), name);
  }
  if (is_full(error) && directory_->in_temporary_root) raise_no_room(directory_->parent_path, shown);
  if (error != 0) raise_os_error(error, shown);
}

}  // namespace vl::files
