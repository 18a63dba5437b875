// The one check of a name used as a file name (see file_names.hpp).
#include "common/file_names.hpp"

#include "common/files.hpp"
#include "common/paths.hpp"

#include <utility>

namespace vl::files {

const char* file_name_fault(Borrowed name) {
  PyObject* text = name.get();
  if (!PyUnicode_Check(text)) return "it is not text";
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (length == 0) return "it is empty";
  if (PyUnicode_CompareWithASCIIString(text, ".") == 0 || PyUnicode_CompareWithASCIIString(text, "..") == 0) {
    return "it names a directory";
  }
  const std::pair<Py_UCS4, const char*> refused[] = {{'/', "it holds a path separator"},
                                                     {0, "it holds a NUL character"}};
  for (const auto& [character, fault] : refused) {
    // PyUnicode_FindChar searches forward over the whole text and answers -1 when the character is
    // absent or -2 with a Python error already set, which throw_error passes on.
    const Py_ssize_t at = PyUnicode_FindChar(text, character, 0, length, 1);
    if (at == -2) throw_error();
    if (at >= 0) return fault;
  }
  // Only whether the file-system encoding succeeds matters here; the bytes themselves are dropped.
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(text));
  if (encoded) return nullptr;
  // Only an encoding failure is a fault of the name; any other error, such as running out of
  // memory, propagates as an exception.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_error();
  PyErr_Clear();
  return "the file system cannot encode it";
}

ProjectFile project_file(Borrowed directory, Borrowed stem, const char* suffix, const char* what) {
  if (const char* fault = file_name_fault(stem)) {
    Ref shown = check(PyObject_Repr(stem.get()));
    raise(PyExc_ValueError, "%s %U cannot be used as a file name in %S: %s.", what, shown.get(), directory.get(),
          fault);
  }
  // Only the stem was checked, so the suffix must itself hold no separator: stem "cell" with
  // ".gds" gives "cell.gds".
  Ref file_name = check(PyUnicode_Concat(stem.get(), str(suffix).get()));
  Ref path = check(PyNumber_TrueDivide(directory.get(), file_name.get()));
  // The entry name is kept as file-system bytes for the *at calls relative to the directory's
  // descriptor.
  return {std::move(path), paths::fs_bytes(file_name.get())};
}

void raise_not_regular_file(const char* what, Borrowed path, int dir, const std::string& name) {
  const char* kind = kind_of_entry(dir, name);
  // Nullptr means the entry vanished or turned regular meanwhile, so the message names no kind.
  if (kind == nullptr) raise(PyExc_OSError, "%s %S is not a regular file.", what, path.get());
  raise(PyExc_OSError, "%s %S is not a regular file: it is %s.", what, path.get(), kind);
}

}  // namespace vl::files
