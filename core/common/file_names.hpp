// Names used as file names: the one check that a text a caller gives (a
// cell, a report, a result's component) names one entry of a directory by
// itself, so that a name never chooses where a file lands; and the error
// that says what an entry read as a file is instead. Needs the interpreter
// lock.
#pragma once

#include "common/objects.hpp"

#include <string>

namespace vl::files {

// Why the text `name` cannot be one entry of a directory by itself ("it is
// empty", "it names a directory", "it holds a path separator", "it holds a
// NUL character", "the file system cannot encode it"), or nullptr when it
// can. A lone surrogate is a character like any other: a name holding one
// is a file name exactly when the file-system encoding gives it bytes (as it
// does for the undecodable bytes that os.fsdecode turns into surrogates).
const char* file_name_fault(Borrowed name);

// A file of the project: the path the user knows (for messages) and its
// entry name in its directory.
struct ProjectFile {
  Ref path;
  std::string name;
};
// `directory / (stem + suffix)`, refused with ValueError "<what> <stem!r>
// cannot be used as a file name in <directory>: <fault>." unless the text
// `stem` names one entry by itself: a name must not choose where a file
// lands. A link at the name is no reason to refuse it: the writer replaces
// the link itself and never follows it.
ProjectFile project_file(Borrowed directory, Borrowed stem, const char* suffix, const char* what);

// OSError "<what> <path> is not a regular file: it is <kind>." (kind_of_entry)
// for the entry `name` of `dir`, shown as `path`, where a read found no
// regular file (open_regular_file's EISDIR or EINVAL).
[[noreturn]] void raise_not_regular_file(const char* what, Borrowed path, int dir, const std::string& name);

}  // namespace vl::files
