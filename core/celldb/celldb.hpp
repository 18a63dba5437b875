// The layout cache module: what its two areas share.
//
//   cache_file.cpp   the module body, the cache paths, load_celldb, save_celldb
//   save_directory.cpp  the build directory's side of a save: its lock,
//                    stale temporaries and putting the file into place
//   pruning.cpp      clear_cells_from_cache and the deletion engine it shares
//                    with the save (duplicate cell names)
//
// The process-wide cell library is always `ql.celldb`, read anew at every
// use through the module's `ql` placeholder; no function keeps it.
#pragma once

#include "common/files.hpp"
#include "common/module.hpp"
#include "common/statements.hpp"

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

  int fd() const noexcept { return dir_.get(); }
  // Warns about and removes the temporary file `temp_name` that a save
  // which died between its write and its move left in the directory.
  void remove_stale(PyObject* module, const std::string& temp_name);
  // Warns about and removes a directory in the cache's place, which would
  // keep every save from putting the cache there.
  void clear_way(PyObject* module, const std::string& cache_name);

 private:
  void take_lock();
  std::string entry_path(const std::string& name) const;

  std::string path_;
  vl::files::Fd dir_;
  vl::files::LockFd lock_;
};

}  // namespace celldb
