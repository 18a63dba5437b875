// The pieces of module `lvs`, one adder per module-level function, so that
// the module's exec function (module.cpp) lists them in order.
//
//   entry.cpp        run_lvs: engine choice
//   outside.cpp      _run_norrik_lvs, _build_recursive_netlist
//   optical.cpp      optical_lvs, extract_lvs_netlist
//   differences.cpp  the four difference passes
//   markers.cpp      _add_net_items, double_arrow, standard_arrow
//   reference.cpp    load_ref_netlist
#pragma once

#include "common/errors.hpp"
#include "common/module.hpp"

namespace lvs {

void add_run_lvs(PyObject* module);
void add_run_norrik_lvs(PyObject* module);
void add_build_recursive_netlist(PyObject* module);
void add_optical_lvs(PyObject* module);
void add_extract_lvs_netlist(PyObject* module);
void add_difference_passes(PyObject* module);
void add_add_net_items(PyObject* module);
void add_load_ref_netlist(PyObject* module);
void add_arrows(PyObject* module);  // double_arrow, standard_arrow, both memoised

// `from <module_name> import <name>`, done at call time.
vl::Ref import_name(const char* module_name, const char* name);

// The module-level function `name`, called through its current binding.
vl::Ref module_callable(PyObject* module, const char* name);

// Port groups gathered from the cell under test and every cell it calls:
// a cell's own groups, else those of the factory that made it, stored under
// the cell's name. Later cells replace earlier entries of the same name.
void gather_cell_equivalent_ports(PyObject* cell, PyObject* mapping);

// The pending exception (any kind), given `handled` as its context, raised
// again: what Python does when an except-block fails.
[[noreturn]] void raise_while_handling(PyObject* handled);

}  // namespace lvs
