// Where the store may read, write and delete: entries of the type
// directories that lie directly in its root, none of them reached through a
// link. A link planted in the store (a type directory pointing at another
// directory, a result file pointing at another file) would otherwise let a
// listing read, a clear delete and a save overwrite files elsewhere.
#include "common/files.hpp"
#include "common/paths.hpp"
#include "resultvault/resultvault.hpp"

#include <fcntl.h>

namespace resultvault {

namespace {

std::string resolved_text(PyObject* path) {
  std::string text;
  vl::paths::resolve(reinterpret_cast<PyObject*>(Py_TYPE(path)), path, &text);
  return text;
}

}  // namespace

std::string real_root(PyObject* root) { return resolved_text(root); }

bool is_link(PyObject* path) {
  const std::string text = vl::paths::fs_path(path);
  // A text with NUL names no file; the file operation that follows refuses it.
  return text.find('\0') == std::string::npos && vl::files::is_link(AT_FDCWD, text);
}

bool is_type_directory(const std::string& real_root, PyObject* type_dir) {
  return !is_link(type_dir) && vl::paths::parent(resolved_text(type_dir)) == real_root;
}

void require_in_store(PyObject* module, PyObject* file) {
  vl::Ref root = simulations_root(module);
  vl::Ref type_dir = vl::getattr(file, VL_ID("parent"));
  if (is_link(type_dir.get())) {
    vl::raise(PyExc_ValueError, "Simulation type directory is a symbolic link: %S", type_dir.get());
  }
  if (!is_type_directory(real_root(root.get()), type_dir.get())) {
    vl::raise(PyExc_ValueError, "Simulation file lies outside the store %S: %S", root.get(), file);
  }
  if (is_link(file)) vl::raise(PyExc_ValueError, "Simulation file is a symbolic link: %S", file);
}

}  // namespace resultvault
