// The project import module: what its areas share.
//
// The module is split by concern, each file adding its functions in the
// order the module lists them:
//   project_import.cpp   import_modules, import_path, resolve_modname, _import_path_with_name
//   cell_names.cpp       get_cells_from_regex, _find_decorator_lines, _extract_function_name
//   schematics.cpp       import_picyml
//   partial_search.cpp   find_partial_definition and its stages
#pragma once

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/paths.hpp"

namespace imports {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

void init_project_import(PyObject* module);
void init_cell_names(PyObject* module);
void init_schematics(PyObject* module);
void init_partial_search(PyObject* module);

// log().debug(text): the logger is fetched anew for every line.
void debug(PyObject* module, PyObject* text);

// sys.modules, read through the module's `sys` binding.
Ref sys_modules(PyObject* module);

// Path(value).resolve() with the module's `Path` binding.
Ref resolve(PyObject* module, PyObject* value, std::string* text = nullptr);

}  // namespace imports
