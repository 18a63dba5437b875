// File-system paths: pathlib's results, computed without its detours where
// the answer is provably the same.
//
// A path travels as its file-system text (`std::string`, the bytes that
// `os.fsencode` gives) inside C++ and as a `pathlib.Path` object at the edges.
// `resolve` gives exactly what `Path(value).resolve()` gives: for a path that
// exists it asks realpath(3), whose answer equals `os.path.realpath`'s there;
// for anything else (a missing path, a component it may not read, a NUL in
// the text) it asks pathlib itself.
#pragma once

#include "common/objects.hpp"

#include <string>

namespace vl::paths {

// os.fsencode / os.fsdecode of a text (surrogateescape on undecodable bytes).
std::string fs_bytes(PyObject* text);
Ref fs_text(const std::string& bytes);

// The file-system text of a path object or text (os.fspath, then encoded).
std::string fs_path(PyObject* path_like);

// Whether a text's file-system form is exactly `path`.
bool same_text(PyObject* text, const std::string& path);

// os.path.exists / os.path.isdir: stat(2) succeeds (and is a directory).
bool exists(const std::string& path);
bool is_dir(const std::string& path);

// The lexical parent of an absolute, normalised path ("/" is its own parent).
std::string parent(const std::string& path);

// `path_type(value).resolve()`, a new object of the path type's class; with
// `text`, also its file-system text.
Ref resolve(PyObject* path_type, PyObject* value, std::string* text = nullptr);

// directory.mkdir(parents=True, exist_ok=True), with pathlib's own errors.
void make_directories(PyObject* directory);

// Whether `path` equals `base` or lies below it, comparing normalised texts
// component-wise (pathlib's `relative_to` without walking up); on success
// `relative` receives the relative text ("." for the base itself).
bool relative_to(const std::string& path, const std::string& base, std::string* relative = nullptr);

}  // namespace vl::paths
