#include "common/paths.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace vl::paths {

std::string fs_bytes(PyObject* text) {
  Ref encoded = check(PyUnicode_EncodeFSDefault(text));
  return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
}

Ref fs_text(const std::string& bytes) {
  return check(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

std::string fs_path(PyObject* path_like) {
  Ref text = check(PyOS_FSPath(path_like));
  if (PyBytes_Check(text.get())) {
    return std::string(PyBytes_AS_STRING(text.get()), static_cast<size_t>(PyBytes_GET_SIZE(text.get())));
  }
  return fs_bytes(text.get());
}

bool same_text(PyObject* text, const std::string& path) {
  if (!PyUnicode_Check(text)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data != nullptr) return std::string_view(data, static_cast<size_t>(size)) == path;
  PyErr_Clear();  // lone surrogates: compare the file-system form
  return fs_bytes(text) == path;
}

bool exists(const std::string& path) {
  struct stat st;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Ref resolve(PyObject* path_type, PyObject* value, std::string* text) {
  // A text or path object that names an existing file: realpath(3) of its
  // file-system text, which equals pathlib's answer (pathlib's own
  // normalisation of the text changes nothing realpath(3) would not).
  Ref given = Ref::steal(PyOS_FSPath(value));
  if (!given) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    PyErr_Clear();  // pathlib raises its own error for it below
  }
  if (given && PyUnicode_Check(given.get())) {
    std::string given_text = fs_bytes(given.get());
    if (!given_text.empty() && given_text.find('\0') == std::string::npos) {
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(given_text.c_str(), nullptr), &std::free);
      if (real) {
        Ref resolved = call(path_type, {fs_text(real.get()).get()});
        if (text) *text = real.get();
        return resolved;
      }
    }
  }
  Ref path = call(path_type, {value});
  Ref resolved = call_method(path.get(), VL_ID("resolve"));
  if (text) *text = fs_path(resolved.get());
  return resolved;
}

void make_directories(PyObject* directory) {
  call_kw(getattr(directory, VL_ID("mkdir")), {}, {{"parents", Py_True}, {"exist_ok", Py_True}});
}

bool relative_to(const std::string& path, const std::string& base, std::string* relative) {
  if (path == base) {
    if (relative) relative->assign(1, '.');
    return true;
  }
  // A root ("/", "//") already ends with its separator.
  const bool base_is_root = !base.empty() && base.back() == '/';
  const size_t cut = base_is_root ? base.size() : base.size() + 1;
  if (path.size() <= cut || path.compare(0, base.size(), base) != 0) return false;
  if (!base_is_root && path[base.size()] != '/') return false;
  if (relative) relative->assign(path, cut, std::string::npos);
  return true;
}

}  // namespace vl::paths
