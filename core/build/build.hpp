// The build module: what its areas share.
//
//   module.cpp     the module body: imports, placeholders, the two check errors
//   batch.cpp      build_by_names: BUSY marking, natural order, the closing work
//   single.cpp     _build_by_name: checks, component, GDS file, schema file
//   checks.cpp     the pre-build checks (component defaults, self-reference)
//   failures.cpp   error records, report files, success handling
//
// Every module-level name (placeholders, the directly imported
// `get_build_dir`, the module's own functions) is read at each use, so a
// caller or a test can replace it.
#pragma once

#include "common/file_names.hpp"
#include "common/module.hpp"
#include "common/paths.hpp"
#include "common/statements.hpp"

#include <initializer_list>
#include <string>

namespace build {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

void init_batch(PyObject* module);
void init_single(PyObject* module);
void init_checks(PyObject* module);
void init_failures(PyObject* module);

using vl::call_global;
using vl::concat;
using vl::text_of;
// type(obj).__name__
Ref class_name(PyObject* obj);

// A file named after a cell in one of the build's directories, refused
// with ValueError when the cell name cannot serve as one file name there.
inline vl::files::ProjectFile cell_file(vl::Borrowed directory, vl::Borrowed name, const char* suffix) {
  return vl::files::project_file(directory, name, suffix, "Cell name");
}

}  // namespace build
