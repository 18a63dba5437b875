// Where the store may read, write and delete: entries of the type
// directories that lie directly in its root, none of them reached through a
// link. A link planted in the store (a type directory pointing at another
// directory, a result file pointing at another file) would otherwise let a
// listing read, a clear delete and a save overwrite files elsewhere; a type
// directory swapped for a link between a check and the work it guards would
// do the same, so both act on one descriptor.
#include "common/file_names.hpp"
#include "common/output_directories.hpp"
#include "common/paths.hpp"
#include "resultvault/resultvault.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace resultvault {

namespace files = vl::files;

namespace {

std::string resolved_text(PyObject* path) {
  std::string text;
  vl::paths::resolve(reinterpret_cast<PyObject*>(Py_TYPE(path)), path, &text);
  return text;
}

// Whether the path `directory`, links followed, names the directory open as `fd`.
bool is_directory_of(PyObject* directory, int fd) {
  const std::string text = vl::paths::fs_path(directory);
  struct stat named, opened;
  return text.find('\0') == std::string::npos && ::stat(text.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
         files::is_same_file(named, opened);
}

// The entry name of `path` in its directory; false when its last part
// names no single entry (a path ending in "..", say).
bool entry_name_of(vl::Borrowed path, std::string& name) {
  vl::Ref text = vl::getattr(path, VL_ID("name"));
  if (!PyUnicode_Check(text.get()) || files::file_name_fault(text) != nullptr) return false;
  name = vl::paths::fs_bytes(text.get());
  return true;
}

}  // namespace

std::string real_root(PyObject* root) { return resolved_text(root); }

bool is_link(PyObject* path) {
  const std::string text = vl::paths::fs_path(path);
  // A text with NUL names no file; the file operation that follows refuses it.
  return text.find('\0') == std::string::npos && files::is_link(AT_FDCWD, text);
}

bool is_type_directory(const std::string& real_root, PyObject* type_dir) {
  return !is_link(type_dir) && vl::paths::parent(resolved_text(type_dir)) == real_root;
}

bool open_root(PyObject* root, bool make, files::Fd& fd) {
  vl::Ref build_dir = files::build_directory();
  if (make) {
    fd = files::open_output_directory(build_dir, root);
    return true;
  }
  return files::open_existing_output_directory(build_dir, root, fd);
}

bool open_type_directory(int root_fd, const std::string& name, PyObject* shown, bool make, files::Fd& fd) {
  int error = files::open_directory_not_following(root_fd, name, fd);
  if (error == ENOENT && make) {
    if (::mkdirat(root_fd, name.c_str(), 0777) != 0 && errno != EEXIST) vl::raise_os_error(errno, shown);
    error = files::open_directory_not_following(root_fd, name, fd);
  }
  if (error == ELOOP || (error == ENOTDIR && files::is_link(root_fd, name))) {
    vl::raise(PyExc_ValueError, "Simulation type directory is a symbolic link: %S", shown);
  }
  if (error == ENOENT) return false;
  if (error != 0) vl::raise_os_error(error, shown);  // ENOTDIR: a file where the directory belongs
  return true;
}

void refuse_linked_file(const StoreFile& opened) {
  if (files::is_link(opened.type_dir.get(), opened.name)) {
    vl::raise(PyExc_ValueError, "Simulation file is a symbolic link: %S", opened.path.get());
  }
}

namespace {

// Opens the type directory `type_name` (`type_dir`) in the root open as
// `root_fd`, for its entry `name` (`file`).
bool open_entry(int root_fd, PyObject* type_dir, const std::string& type_name, PyObject* file, std::string name,
                StoreFile& opened) {
  if (!open_type_directory(root_fd, type_name, type_dir, false, opened.type_dir)) return false;
  opened.path = vl::Ref::borrow(file);
  opened.name = std::move(name);
  refuse_linked_file(opened);
  return true;
}

}  // namespace

bool open_store_file(PyObject* root, PyObject* file, StoreFile& opened) {
  vl::Ref type_dir = vl::getattr(file, VL_ID("parent"));
  vl::Ref store_dir = vl::getattr(type_dir, VL_ID("parent"));
  std::string type_name;
  std::string name;
  const bool single_entries = entry_name_of(type_dir, type_name) && entry_name_of(file, name);
  files::Fd root_fd;
  if (!open_root(root, false, root_fd)) return false;
  if (!single_entries || !is_directory_of(store_dir.get(), root_fd.get())) {
    vl::raise(PyExc_ValueError, "Simulation file lies outside the store %S: %S", root, file);
  }
  return open_entry(root_fd.get(), type_dir.get(), type_name, file, std::move(name), opened);
}

bool open_listed_file(PyObject* root, PyObject* type_dir, PyObject* file, StoreFile& opened) {
  vl::Ref type_name = vl::getattr(type_dir, VL_ID("name"));
  vl::Ref name = vl::getattr(file, VL_ID("name"));
  files::Fd root_fd;
  if (!open_root(root, false, root_fd)) return false;
  return open_entry(root_fd.get(), type_dir, vl::paths::fs_bytes(type_name.get()), file,
                    vl::paths::fs_bytes(name.get()), opened);
}

std::vector<TypeDirectory> open_type_directories(PyObject* root, const files::Fd& root_fd,
                                                 PyObject* simulation_type) {
  std::vector<std::string> names;
  if (simulation_type != Py_None) {
    vl::Ref encoded = vl::Ref::steal(PyUnicode_EncodeFSDefault(simulation_type));
    if (!encoded) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) vl::throw_error();
      PyErr_Clear();  // no directory has a name the file system cannot hold
      return {};
    }
    names.emplace_back(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  } else {
    std::vector<std::string> entries;
    if (int error = files::list_names(root_fd.get(), entries)) vl::raise_os_error(error, root);
    for (std::string& name : entries) {
      struct stat st;
      if (::fstatat(root_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        names.push_back(std::move(name));
      }
    }
  }
  std::vector<TypeDirectory> directories;
  for (const std::string& name : names) {
    TypeDirectory directory;
    directory.path = vl::check(PyNumber_TrueDivide(root, vl::paths::fs_text(name).get()));
    const int error = files::open_directory_not_following(root_fd.get(), name, directory.fd);
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) continue;
    if (error != 0) vl::raise_os_error(error, directory.path);
    directories.push_back(std::move(directory));
  }
  return directories;
}

}  // namespace resultvault
