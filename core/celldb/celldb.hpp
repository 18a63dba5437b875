// The layout cache module: what its two areas share.
//
//   cache_file.cpp   the module body, the cache paths, load_celldb, save_celldb
//   save_directory.cpp  the build directory's side of a save: its lock,
//                    stale temporaries, the private directory and the rename
//   pruning.cpp      clear_cells_from_cache and the deletion engine it shares
//                    with the save (duplicate cell names)
//
// The process-wide cell library is always `ql.celldb`, read anew at every
// use through the module's `ql` placeholder; no function keeps it.
#pragma once

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/module.hpp"

#include <string>

namespace celldb {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

void init_pruning(PyObject* module);

// `ql.celldb`, read anew.
Ref process_library(PyObject* module);

// callable(*items) for any iterable `items`.
Ref call_spread(vl::Borrowed callable, vl::Borrowed items, PyObject* kwargs = nullptr);

// The build directory while one save runs in it. Every name below is a
// single entry of the directory opened once, when the save starts; nothing
// is reached through a link.
class SaveDirectory {
 public:
  // Opens the existing directory `path` (a resolved file-system text) and
  // waits for the save lock there, letting other threads and the signal
  // handlers run meanwhile (an exception from a handler ends the wait).
  explicit SaveDirectory(std::string path);
  // Removes this save's private directory; the locks go with the descriptors.
  ~SaveDirectory();
  SaveDirectory(const SaveDirectory&) = delete;
  SaveDirectory& operator=(const SaveDirectory&) = delete;

  // Warns about and removes every temporary entry a save left behind: the
  // entry `temp_name` and the private directories named after it. A private
  // directory whose save still runs is waited for first.
  void remove_stale(PyObject* module, const std::string& temp_name);
  // Creates this save's private directory (mode 0700) and returns the path
  // through which the writer reaches `temp_name` in it.
  std::string make_private(const std::string& temp_name);
  // Flushes `file_name` of the private directory to disk, renames it over
  // `cache_name` and flushes the directory, so the rename survives a crash.
  void publish(PyObject* module, const std::string& file_name, const std::string& cache_name);

 private:
  void take_lock();
  bool open_private(const std::string& name);
  std::string entry_path(const std::string& name) const;

  std::string path_;
  vl::files::Fd dir_;
  vl::files::Fd lock_;
  std::string private_name_;
  vl::files::Fd private_;
  // Locked while this save runs: tells another save that the private
  // directory is not stale.
  vl::files::Fd owner_;
};

}  // namespace celldb
