// Private directories: where outside libraries read and write by name.
//
// A private directory is only as private as the directories above it: the
// library opens the whole path by name, so another user who may rename any
// directory on that path could put a link in its place between our checks
// and the library's open. So its parent, and every directory above it up to
// "/", must be one no other user can change (directory_trust.hpp). They are
// checked each time an operation takes a private directory, since their
// owner may open one up to a team meanwhile.
//
// Making and removing a directory for every output would be most of an
// output's cost, so the process keeps those it made (one per parent as a
// rule, the few it used last): checked out by one operation at a time,
// emptied when the operation ends, locked (flock) for as long as it is
// kept so that no other process takes it for a leftover. Whenever a process
// makes one under a parent, it first removes the private directories there
// of its own user that nobody holds: what a killed process left. A forked
// child makes its own; what it inherited, even an operation its parent was
// in the middle of, stays the parent's.
#include "common/workspace.hpp"

#include "common/access_acl.hpp"
#include "common/directory_trust.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/hex.hpp"
#include "common/paths.hpp"
#include "common/temporary_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::files {

namespace {

constexpr std::string_view kPrefix = ".vorlane-";
// Idle private directories a process keeps when it makes another, which is
// not counted then (it is checked out): five stay once that one is back.
constexpr size_t kKeptIdle = 4;

}  // namespace

struct Workspace::Directory {
  std::string key;          // the parent's path as the operations name it
  std::string parent_path;  // the parent's real path
  bool in_temporary_root = false;
  Fd parent;
  std::string name;  // its entry in the parent
  std::string path;  // parent_path + "/" + name
  LockFd dir;        // locked for as long as it is kept
  pid_t pid = 0;     // the process that made it, and alone uses it
  bool busy = false;
};

namespace {

using Directory = Workspace::Directory;

// The process's private directories. Never destroyed: a thread that the
// interpreter's exit stops may still hold one; `remove_all_at_exit` removes
// them. Guarded by the mutex fork() waits for, held only for bookkeeping:
// a directory is removed once it is off the list and the mutex let go.
std::vector<std::unique_ptr<Directory>>* const directories = new std::vector<std::unique_ptr<Directory>>;

bool is_private_name(std::string_view name) {
  return name.size() == kPrefix.size() + 16 && name.starts_with(kPrefix) && has_hex16_at(name, kPrefix.size());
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
    if (open_directory_not_following(parent, name, dir) != 0) continue;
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
  auto made = std::make_unique<Directory>();
  error = make_at_random_name(kPrefix, "", made->name, [&](const std::string& name) {
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) return errno;  // EEXIST: someone else's
    const int opened = open_directory_not_following(parent.get(), name, made->dir);
    // Another process's clean-up may have taken it for a leftover before we
    // could open it: a new name is tried.
    if (opened == ENOENT) return EAGAIN;
    if (opened != 0) {
      ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
      return opened;
    }
    // Or before we locked it; a file system without locks leaves it
    // unlocked (and then no clean-up can take it either).
    const int locked = try_directory_lock(made->dir);
    return locked == EAGAIN || !is_same_file(parent.get(), name, made->dir.get()) ? EAGAIN : 0;
  });
  if (error != 0) return nullptr;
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

// Takes the private directory `directory` off the process's list: the
// caller owns it now. Null when it is not listed.
std::unique_ptr<Directory> take_out(const Directory* directory) {
  const auto guard = hold_off_forks();
  const auto at = std::find_if(directories->begin(), directories->end(),
                               [&](const auto& listed) { return listed.get() == directory; });
  if (at == directories->end()) return nullptr;
  std::unique_ptr<Directory> taken = std::move(*at);
  directories->erase(at);
  return taken;
}

// Whether the file system of the directory open as `dir` takes writes (a
// remount read-only, or one made on errors, says so). One that cannot tell
// is taken at its word when it fails a write.
bool takes_writes(int dir) {
  struct statvfs st;
  return ::fstatvfs(dir, &st) != 0 || (st.f_flag & ST_RDONLY) == 0;
}

// Whether a kept private directory may serve one more operation: its path,
// walked again from "/" without following a link, still passes the rule
// and reaches the very directories it was made in and as, and its file
// system still takes writes. The owner of a directory on the way may have
// opened it to a group or others since the last operation, or a file
// system may have been remounted.
bool is_still_private(const Directory& directory) {
  Fd reached;
  std::string real;
  const bool passes = directory.in_temporary_root
                          ? may_write_under_temporary_directory(directory.key, reached, real, false)
                          : open_trusted_not_following(directory.parent_path, reached, false);
  return passes && is_same_file(reached.get(), directory.parent.get()) &&
         is_same_file(reached.get(), directory.name, directory.dir.get()) && takes_writes(directory.dir.get());
}

// Checks out an idle private directory of this process under the parent
// that operations name `key`, when it is still private; one that is not is
// dropped, and removed only as the empty directory its last operation left:
// others may put anything at its name now, and nothing is removed below it.
// Those a forked child inherited stay as they are: they are the parent's to
// use and remove, and the thread that forked may be in the middle of an
// operation with one.
Directory* check_out(const std::string& key) {
  const pid_t pid = ::getpid();
  Directory* found = nullptr;
  {
    const auto guard = hold_off_forks();
    for (const auto& directory : *directories) {
      if (directory->pid == pid && !directory->busy && directory->key == key) {
        directory->busy = true;
        found = directory.get();
        break;
      }
    }
  }
  if (found == nullptr || is_still_private(*found)) return found;
  const std::unique_ptr<Directory> dropped = take_out(found);
  if (dropped && is_same_file(dropped->parent.get(), dropped->name, dropped->dir.get())) {
    ::unlinkat(dropped->parent.get(), dropped->name.c_str(), AT_REMOVEDIR);  // fails unless empty
  }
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
  const pid_t pid = kept->pid;
  // A forked child's inherited ones are the parent's: neither counted nor removed here.
  const auto is_idle = [&](const std::unique_ptr<Directory>& directory) {
    return directory->pid == pid && !directory->busy;
  };
  std::vector<std::unique_ptr<Directory>> surplus;
  {
    const auto guard = hold_off_forks();
    directories->push_back(std::move(made));
    size_t idle = std::count_if(directories->begin(), directories->end(), is_idle);
    for (auto at = directories->begin(); idle > kKeptIdle && at != directories->end();) {
      if (!is_idle(*at)) {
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

// Removes the private directories of this process as the interpreter
// finishes its exit, and what processes that ended without their clean-up
// (killed, or children that left by `_exit`) left beside them. Threads are
// stopped by then (gil.hpp), so a directory still checked out belongs to a
// thread the exit stopped inside an operation: it goes too. The list is
// taken whole under the mutex (a swap, which allocates nothing: nothing
// here may throw) and the removals follow once it is let go; the entries
// are never freed, as a thread that the exit stopped may still hold one.
void remove_all_at_exit() noexcept {
  std::vector<std::unique_ptr<Directory>> taken;
  {
    const auto guard = hold_off_forks();
    taken.swap(*directories);
  }
  const pid_t pid = ::getpid();
  // A forked child's inherited ones are the parent's.
  const auto ours = [&](const std::unique_ptr<Directory>& directory) { return directory->pid == pid; };
  for (const auto& directory : taken) {
    if (ours(directory)) remove_directory(*directory);
  }
  for (auto at = taken.begin(); at != taken.end(); ++at) {
    const bool parent_seen = std::any_of(taken.begin(), at, [&](const std::unique_ptr<Directory>& earlier) {
      return ours(earlier) && earlier->parent_path == (*at)->parent_path;
    });
    if (ours(*at) && !parent_seen) remove_abandoned((*at)->parent.get());
  }
  for (std::unique_ptr<Directory>& directory : taken) static_cast<void>(directory.release());
}

// Run by the interpreter at the end of its finalization, which every exit it
// finishes reaches: a Ctrl-C exit then ends by raising SIGINT again, which
// skips the C library's exit handlers. Those are the fall-back when the
// interpreter's table of such functions is full.
const bool exit_clean_up_installed = Py_AtExit(remove_all_at_exit) == 0 || std::atexit(remove_all_at_exit) == 0;

// Opens the place at `path` for private directories, when it may hold
// them: the build directory by its real path, which is the path lent to
// the library; the temporary directory as every write under it is checked
// (temporary_directory.hpp).
bool open_place(const std::string& path, bool in_temporary_root, Fd& parent, std::string& real) {
  if (in_temporary_root) return may_write_under_temporary_directory(path, parent, real, true);
  real = real_path(path);
  return !real.empty() && open_trusted_not_following(real, parent, true);
}

// A private directory under the directory at `path`, when it and every
// directory above it pass; null with `error` otherwise (0 when they do not
// pass). They are checked whenever an operation takes one.
Directory* private_directory_under(const std::string& path, bool in_temporary_root, int& error) {
  error = 0;
  if (Directory* idle = check_out(path)) return idle;
  std::string real;
  Fd parent;
  if (!open_place(path, in_temporary_root, parent, real)) return nullptr;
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

// The text of the path object or text `path`, as the user wrote it.
Ref text_of_path(Borrowed path) { return paths::fs_text(paths::fs_path(path.get())); }

[[noreturn]] void refuse(Borrowed build_dir_path, Borrowed temporary_path, Borrowed failure) {
  // Named as texts, as the user wrote them: the settings give the build directory as a path object.
  Ref build_dir = text_of_path(build_dir_path);
  Ref temporary = temporary_path.get() != nullptr ? text_of_path(temporary_path) : Ref();
  const char* rule =
      "a private directory for the files that outside libraries read and write needs a parent that no other user "
      "can change: it and every directory above it must belong to you or root, be writable by others only when "
      "sticky, and by its group only when sticky or when that group is its owner's alone, and give no other user "
      "or group write through an access ACL";
  if (!temporary) {
    raise(PyExc_PermissionError, "Neither the build directory %R nor a temporary directory (TMPDIR: %S) can be used: %s",
          build_dir.get(), failure.get(), rule);
  }
  raise(PyExc_PermissionError, "Neither the build directory %R nor the temporary directory %R (TMPDIR) can be used: %s",
        build_dir.get(), temporary.get(), rule);
}

// Has the exception `error` name `shown` wherever its arguments or file
// names named one of `paths`; its texts say where the file lay besides,
// when `where` is given.
void name_shown_path(Borrowed error, const std::vector<std::string>& paths, Borrowed shown, Borrowed where) {
  Ref shown_text = text_of_path(shown);
  Ref shown_where = where.get() != nullptr ? concat({shown_text, where}) : shown_text;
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
  if (!PyErr_GivenExceptionMatches(error.get(), PyExc_OSError)) return;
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
[[noreturn]] void raise_no_room(const std::string& root, Borrowed shown) {
  Ref root_text = paths::fs_text(root);
  Ref shown_text = text_of_path(shown);  // a path object named as its text
  Ref message = check(PyUnicode_FromFormat("No space in the temporary directory %R (TMPDIR) for a copy of %R",
                                           root_text.get(), shown_text.get()));
  Ref number = check(PyLong_FromLong(ENOSPC));
  raise_new(call(reinterpret_cast<PyObject*>(PyExc_OSError), {number, message}));
}

// OSError saying that the file the library wrote for `shown` (in the
// temporary directory `root`, when given) is not whole.
[[noreturn]] void raise_cut_short(Borrowed shown, const std::string* root) {
  Ref shown_text = text_of_path(shown);
  Ref where = root != nullptr ? in_temporary_directory(*root) : str("");
  raise(PyExc_OSError,
        "The layout library's write of %R%U was cut short: the file it wrote does not end as its format ends "
        "(no room left on the device or a disk quota reached are the usual causes); %R is left as it was",
        shown_text.get(), where.get(), shown_text.get());
}

// Whether `directory` is this process's own, not one a forked child inherited.
bool is_own(const Directory& directory) { return directory.pid == ::getpid(); }

// An operation that a process began before it forked cannot go on in the
// child: the private directory is the parent's, and the fork closed the
// child's copy of its descriptor (a number that may name another file of the
// child's by now). OSError naming `shown`, the file the operation was for.
void refuse_in_forked_child(const Directory& directory, Borrowed shown) {
  if (is_own(directory)) return;
  Ref shown_text = text_of_path(shown);
  raise(PyExc_OSError,
        "The work on %R began in process %ld before it forked; a forked child (process %ld) cannot go on with it",
        shown_text.get(), static_cast<long>(directory.pid), static_cast<long>(::getpid()));
}

// Ends an operation with the private directory `directory` (Workspace::close):
// what the operation left goes, and the directory is kept for the next one;
// one that cannot be emptied is dropped and removed whole (it may hold a
// copy the size of the cache). Plain POSIX. Returns the dropped directory
// when it could not be removed either, `error` saying why. A forked child's
// inherited one is the parent's, which goes on with it: left alone.
std::unique_ptr<Directory> give_back(Directory* directory, int& error) {
  error = 0;
  if (!is_own(*directory)) return nullptr;
  if (remove_contents(directory->dir.get()) == 0) {
    check_in(directory);
    return nullptr;
  }
  std::unique_ptr<Directory> dropped = take_out(directory);
  if (dropped) error = remove_directory(*dropped);
  return error != 0 ? std::move(dropped) : nullptr;
}

}  // namespace

Workspace::Workspace(Borrowed build_dir) {
  // Where the build directory cannot hold one (someone else may change it
  // or a directory above it, or we may not write it), the temporary one can.
  int error = 0;
  directory_ = private_directory_under(paths::fs_path(build_dir.get()), false, error);
  if (directory_ != nullptr) return;
  Ref failure;
  Ref root = temporary_root(failure);
  if (!root) refuse(build_dir, nullptr, failure);
  const std::string root_text = paths::fs_path(root.get());
  directory_ = private_directory_under(root_text, true, error);
  if (directory_ != nullptr) return;
  if (error != 0) raise_os_error(error, root_text);
  refuse(build_dir, root, nullptr);
}

Workspace::~Workspace() {
  if (directory_ == nullptr || lost_to_exit()) return;
  int error = 0;
  give_back(directory_, error);
}

void Workspace::close() {
  int error = 0;
  const std::unique_ptr<Directory> left = give_back(std::exchange(directory_, nullptr), error);
  if (!left) return;
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "The private directory %s could not be removed: %s",
                       left->path.c_str(), std::strerror(error)) < 0) {
    PyErr_WriteUnraisable(nullptr);
  }
}

int Workspace::fd() const noexcept { return directory_->dir.get(); }

void Workspace::use(const std::string& name, Borrowed shown,
                    const std::function<void(const std::string& path)>& work) const {
  refuse_in_forked_child(*directory_, shown);
  const std::string path = directory_->path + "/" + name;
  // Ctrl-C and an exit raised inside the library's work leave it unchanged.
  Ref error = capture_exception([&] { work(path); });
  if (!error) return;
  // The library writes "<directory>//<name>" for a file it creates. Where
  // the renaming fails, the library's own message is still the better one.
  // It runs handling the library's error, as an except clause would.
  Ref renaming_error = capture_raised(error, [&] {
    Ref where = directory_->in_temporary_root ? in_temporary_directory(directory_->parent_path) : Ref();
    name_shown_path(error, {directory_->path + "//" + name, path}, shown, where);
  });
  if (renaming_error && !PyErr_GivenExceptionMatches(renaming_error.get(), PyExc_Exception)) {
    reraise(renaming_error);  // Ctrl-C meanwhile: it wins, chained to the library's error as Python chains it
  }
  reraise(error);
}

namespace {

// Gives the library's file `file` what a file made in the directory `dir`
// gets (`made`): the directory's group where it is set-group-ID (the
// private directory is not: its mode is exactly 0700), the access ACL the
// directory's default ACL gives a new file, or none, in place of the one it
// inherited in the private directory (which inherits the build directory's
// default ACL), and the mode the one writer gives its files there. EPERM:
// the group is one this user may not give a file (not one of its groups);
// the kernel gives it to a file made in the directory, so a copy gets it.
int make_as_made_in(int file, const struct stat& dir, const Creation& made) {
  struct stat st;
  if (::fstat(file, &st) != 0) return errno;
  const bool group_differs = (dir.st_mode & S_ISGID) != 0 && st.st_gid != dir.st_gid;
  if (group_differs && ::fchown(file, static_cast<uid_t>(-1), dir.st_gid) != 0) return errno;
  // Setting an ACL sets the mode's permission bits from it; the mode follows.
  const int given = made.access_acl.empty() ? acl::remove(file, acl::Kind::kAccess)
                                            : acl::write(file, acl::Kind::kAccess, made.access_acl);
  if (given != 0) return given;
  if (::fstat(file, &st) != 0) return errno;
  if ((st.st_mode & 07777) != made.mode && ::fchmod(file, made.mode) != 0) return errno;
  return 0;
}

// Puts the regular file `file` (the entry `name` of `from`) at `entry` of
// `dir`, as a file made there: a rename on one file system, a copy through
// the one writer otherwise.
int move_or_copy(int from, const std::string& name, int file, int dir, const std::string& entry, Flush flush) {
  struct stat source, target;
  if (::fstat(from, &source) != 0 || ::fstat(dir, &target) != 0) return errno;
  const Creation made = creation_of(dir);
  const mode_t mode = made.mode;
  if (source.st_dev == target.st_dev) {
    int error = make_as_made_in(file, target, made);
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

bool Workspace::publish(const std::string& name, int dir, const std::string& entry, Borrowed shown,
                        Flush flush) const {
  refuse_in_forked_child(*directory_, shown);
  Fd written;
  int error = open_regular_file(fd(), name, written);
  if (error == ENOENT) return false;
  bool whole = false;
  if (error == 0) {
    WithoutGil publishing;
    // The library chose its format by the name the system gave the file (library_format).
    error = check_whole(written.get(), library_format(name), whole);
    if (error == 0 && whole) error = move_or_copy(fd(), name, written.get(), dir, entry, flush);
  }
  if (error != 0) raise_os_error(error, shown);
  if (!whole) raise_cut_short(shown, directory_->in_temporary_root ? &directory_->parent_path : nullptr);
  return true;
}

void Workspace::bring_in(int source_dir, const std::string& source_name, int source, const std::string& name,
                         Borrowed shown) const {
  refuse_in_forked_child(*directory_, shown);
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
