// The cell dependency graph module: what its areas share.
//
//   lib_paths.cpp   default_lib_paths and the library-naming helpers
//   graph.cpp       create_reachmap, _get_errors, _is_valid_node
//   records.cpp     get_static_records
//   drawing.cpp     plot_reachmap, _int_hash, _color_map
#pragma once

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/paths.hpp"

namespace reachmap {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// Each area adds its functions; the exec body calls them in the module's order.
void init_default_lib_paths(PyObject* module);
void init_graph(PyObject* module);
void init_records(PyObject* module);
void init_drawing(PyObject* module);
void init_lib_helpers(PyObject* module);

// Path(value).resolve() with the module's `Path` binding.
Ref resolve(PyObject* module, PyObject* value, std::string* text = nullptr);

}  // namespace reachmap
