// The layout cache module: what its two areas share.
//
//   cache_file.cpp   the module body, the cache paths, load_celldb, save_celldb
//   pruning.cpp      clear_cells_from_cache and the deletion engine it shares
//                    with the save (duplicate cell names)
//
// The process-wide cell library is always `ql.celldb`, read anew at every
// use through the module's `ql` placeholder; no function keeps it.
#pragma once

#include "common/errors.hpp"
#include "common/module.hpp"

namespace celldb {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

void init_pruning(PyObject* module);

// `ql.celldb`, read anew.
Ref process_library(PyObject* module);

// A module-level function called by name, so that a replaced binding is the
// one that runs.
Ref call_own(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args);

// callable(*items) for any iterable `items`.
Ref call_spread(PyObject* callable, PyObject* items, PyObject* kwargs = nullptr);

}  // namespace celldb
