// The pieces of module `shared`, one adder per module-level function, so that
// the module's exec function (shared.cpp) lists them in order.
//
//   output.cpp      ignore_prints, cli_environment, print_to_file
//   calls.cpp       try_func, extract_function_arguments, none
//   rdb_merge.cpp   merge_rdb_strings (on the report reader of rdb_xml.hpp)
#pragma once

#include "common/module.hpp"

namespace shared {

void add_ignore_prints(PyObject* module);
void add_cli_environment(PyObject* module);
void add_print_to_file(PyObject* module);
void add_try_func(PyObject* module);
void add_extract_function_arguments(PyObject* module);  // after try_func: it is a try_func wrapper
void add_none(PyObject* module);
void add_merge_rdb_strings(PyObject* module);

}  // namespace shared
