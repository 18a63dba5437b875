// The directories the system's outputs go to, as an operation opens them.
//
// The directories the user configures (the project, the build directory, a
// result store's root outside it) are followed, once, when an operation
// opens them; the directories the system makes inside the build directory
// are walked from its descriptor one name at a time, and a link there is
// followed only when its owner is this user or root. Needs the interpreter
// lock; errors name the path the user knows, never a descriptor.
#pragma once

#include "common/objects.hpp"  // the interpreter's headers before any system header, as Python.h asks
#include "common/files.hpp"

namespace vl::files {

// The project's build directory as the settings give it now.
Ref build_directory();

// Opens `directory` for an operation, making it and its missing parents as
// `mkdir -p` would. Where it lies inside `build_dir`, only the build
// directory is followed as configured; each name below it is made and
// opened one at a time, and a link there is followed only when this user or
// root owns it (PermissionError naming the link otherwise). Anywhere else it
// is the user's configuration and followed. What is in the way is named,
// at the build directory as at the directories inside it: a link to a
// directory that does not exist (FileNotFoundError naming both), a
// non-directory (NotADirectoryError).
Fd open_output_directory(Borrowed build_dir, Borrowed directory);
// The same without making anything: false when a directory on the way is missing.
bool open_existing_output_directory(Borrowed build_dir, Borrowed directory, Fd& fd);
// Makes the directory the user configured at `directory` (the build
// directory) as `mkdir -p` would, where it is missing. A link there to a
// directory that does not exist is FileNotFoundError naming the link and
// its target, a non-directory NotADirectoryError naming it, as at the
// system's directories inside it.
void make_configured_directory(Borrowed directory);

}  // namespace vl::files
