// Names, directories and writes of the files the system puts into a
// project (see project_files.hpp); the private directories are workspace.cpp.
#include "common/project_files.hpp"

#include "common/errors.hpp"
#include "common/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

namespace vl::files {

void raise_os_error(int error, PyObject* path) {
  // Named as open() names a path object: by its text.
  Ref text = check(PyOS_FSPath(path));
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, text.get());
  throw_error();
}

void raise_os_error(int error, const std::string& path) { raise_os_error(error, paths::fs_text(path).get()); }

int wait_for_write_lock(const LockFd& fd) {
  while (true) {
    int error = 0;
    {
      WithoutGil waiting;
      error = write_lock(fd);
    }
    if (error != EINTR) return error;
    // Ctrl-C and the program's own handlers get their turn; an exception ends the wait.
    if (PyErr_CheckSignals() < 0) throw_error();
  }
}

// ---------------------------------------------------------------------------
// Names

const char* file_name_fault(PyObject* name) {
  if (!PyUnicode_Check(name)) return "it is not text";
  const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  if (length == 0) return "it is empty";
  if (PyUnicode_CompareWithASCIIString(name, ".") == 0 || PyUnicode_CompareWithASCIIString(name, "..") == 0) {
    return "it names a directory";
  }
  const std::pair<Py_UCS4, const char*> refused[] = {{'/', "it holds a path separator"},
                                                     {0, "it holds a NUL character"}};
  for (const auto& [character, fault] : refused) {
    const Py_ssize_t at = PyUnicode_FindChar(name, character, 0, length, 1);
    if (at == -2) throw_error();
    if (at >= 0) return fault;
  }
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(name));
  if (encoded) return nullptr;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_error();
  PyErr_Clear();
  return "the file system cannot encode it";
}

ProjectFile project_file(PyObject* directory, PyObject* stem, const char* suffix, const char* what) {
  if (const char* fault = file_name_fault(stem)) {
    Ref shown = check(PyObject_Repr(stem));
    raise(PyExc_ValueError, "%s %U cannot be used as a file name in %S: %s.", what, shown.get(), directory, fault);
  }
  Ref file_name = check(PyUnicode_Concat(stem, str(suffix).get()));
  Ref path = check(PyNumber_TrueDivide(directory, file_name.get()));
  return {std::move(path), paths::fs_bytes(file_name.get())};
}

// ---------------------------------------------------------------------------
// Directories

Ref build_directory() {
  Ref settings = import("vorlane.settings");
  return call_method(settings, VL_ID("get_build_dir"));
}

Fd open_project_directory(PyObject* path) {
  const std::string text = paths::fs_path(path);
  Fd dir;
  if (int error = open_directory(text, dir)) raise_os_error(error, text);  // named as open() names it
  return dir;
}

namespace {

// The names from `build_dir` down to `directory`, when it lies inside the
// build directory; false otherwise (then it is configured on its own).
bool names_below(const std::string& build_dir, const std::string& directory, std::vector<std::string>& names) {
  std::string relative;
  if (!paths::relative_to(directory, build_dir, &relative)) return false;
  if (relative == ".") return true;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string name = relative.substr(start, end - start);
    if (name == "..") return false;  // leaves the build directory after all
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return true;
}

// Opens the directory that the link `name` of `dir` names, when this user
// or root made the link (the rule the kernel applies to links in sticky
// directories): another user who may write the build directory must not
// choose where the system's files go. The link is read through a descriptor
// of the link itself, so it is the link whose owner was checked; `target`
// receives its text once read.
int open_through_own_link(int dir, const std::string& name, const std::string& shown, Fd& opened,
                          std::string& target) {
  Fd link;
  if (int error = open_at(dir, name, O_PATH | O_NOFOLLOW, link)) return error;
  struct stat st;
  if (::fstat(link.get(), &st) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) return EAGAIN;  // replaced meanwhile: look again
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    Ref path = paths::fs_text(shown);
    raise(PyExc_PermissionError,
          "%R is a symbolic link that another user (uid %lu) made in the build directory; the system does not follow "
          "it",
          path.get(), static_cast<unsigned long>(st.st_uid));
  }
  char text[PATH_MAX];
  const ssize_t size = ::readlinkat(link.get(), "", text, sizeof text);
  if (size < 0) return errno;
  if (static_cast<size_t>(size) == sizeof text) return ENAMETOOLONG;
  target.assign(text, static_cast<size_t>(size));
  return open_at(dir, target, O_RDONLY | O_DIRECTORY, opened);
}

// FileNotFoundError naming the link `shown` and its `target`, which does not
// exist: the user's own link, so the directory it names is theirs to make
// (the system makes none behind a link).
[[noreturn]] void raise_missing_target(const std::string& shown, const std::string& target) {
  Ref number = check(PyLong_FromLong(ENOENT));
  Ref message = str("The symbolic link names a directory that does not exist");
  Ref error = call(PyExc_FileNotFoundError,
                   {number, message, paths::fs_text(shown), Ref::none(), paths::fs_text(target)});
  reraise(error);
}

// Opens the directory `name` of `dir` (made first when missing and `make`),
// following it only where it is a link of our own; false when it is missing
// (or a link of ours names a directory that is). What is in the way, a
// non-directory or a link of ours to a missing directory, is an error naming
// it: waiting changes nothing there. Only an entry that changes meanwhile is
// looked at again, a few times.
bool open_below(int dir, const std::string& name, const std::string& shown, bool make, Fd& opened) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    int error = open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, opened);
    if (error == ELOOP || (error == ENOTDIR && is_link(dir, name))) {
      std::string target;
      error = open_through_own_link(dir, name, shown, opened, target);
      if (error == ENOENT && !target.empty()) {
        if (!make) return false;
        raise_missing_target(shown, target);
      }
    }
    if (error == ENOENT && make) {
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) raise_os_error(errno, shown);
      continue;
    }
    if (error == EAGAIN) continue;
    if (error == ENOENT) return false;
    if (error != 0) raise_os_error(error, shown);
    return true;
  }
  raise_os_error(EAGAIN, shown);
}

// Opens the directory at `text` (`path`), configured by the user: followed,
// and made as `mkdir -p` would when missing and `make`.
bool open_configured(PyObject* path, const std::string& text, bool make, Fd& fd) {
  int error = open_directory(text, fd);
  if (error == ENOENT && make) {
    paths::make_directories(path);
    error = open_directory(text, fd);
  }
  if (error == ENOENT && !make) return false;
  if (error != 0) raise_os_error(error, text);
  return true;
}

bool open_directory_for_work(PyObject* build_dir, PyObject* directory, bool make, Fd& fd) {
  const std::string build_text = paths::fs_path(build_dir);
  const std::string text = paths::fs_path(directory);
  std::vector<std::string> names;
  if (!names_below(build_text, text, names)) return open_configured(directory, text, make, fd);
  if (!open_configured(build_dir, build_text, make, fd)) return false;
  std::string shown = build_text;
  for (const std::string& name : names) {
    shown += (shown.empty() || shown.back() != '/' ? "/" : "") + name;
    Fd next;
    if (!open_below(fd.get(), name, shown, make, next)) return false;
    fd = std::move(next);
  }
  return true;
}

}  // namespace

Fd open_output_directory(PyObject* build_dir, PyObject* directory) {
  Fd fd;
  open_directory_for_work(build_dir, directory, true, fd);
  return fd;
}

bool open_existing_output_directory(PyObject* build_dir, PyObject* directory, Fd& fd) {
  return open_directory_for_work(build_dir, directory, false, fd);
}

// ---------------------------------------------------------------------------
// Writing

void put_bytes(int dir, const ProjectFile& file, PyObject* data, Flush flush) {
  Ref bytes = check(PyBytes_FromObject(data));
  const std::string_view view(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  int error = 0;
  {
    WithoutGil writing;  // `bytes` is immutable and held here
    error = replace_entry(dir, file.name, view, flush, creation_mode(dir));
  }
  if (error != 0) raise_os_error(error, file.path.get());  // named as open() names it
}

bool put_library_file_if_written(PyObject* build_dir, int dir, const std::string& name, PyObject* shown,
                                 const std::string& file_name,
                                 const std::function<void(const std::string& path)>& write, Flush flush) {
  const Workspace workspace(build_dir);
  workspace.use(file_name, shown, write);
  return workspace.publish(file_name, dir, name, shown, flush);
}

void put_library_file(PyObject* build_dir, int dir, const std::string& name, PyObject* shown,
                      const std::string& file_name, const std::function<void(const std::string& path)>& write,
                      Flush flush) {
  if (!put_library_file_if_written(build_dir, dir, name, shown, file_name, write, flush)) {
    raise_os_error(ENOENT, shown);
  }
}

}  // namespace vl::files
