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

#include "common/module.hpp"
#include "common/statements.hpp"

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

// The document of a schematic's YAML text, as PyYAML's safe loader reads it:
// through its C loader where PyYAML was built with one (the pure one is
// several times slower on a large schematic).
vl::Ref load_yaml(PyObject* module, PyObject* text);

// A layout cell's instances by name (`cell.insts[name]`) for the look-ups of
// one call. The library finds a name by scanning every instance, so a look-up
// per difference would make a call quadratic; here the instances are read
// into a map once, at the first look-up. The first instance of a name wins,
// as the scan finds it; a name the map lacks goes to the library, which gives
// its answer or raises its error.
class InstancesByName {
 public:
  explicit InstancesByName(PyObject* cell) : cell_(cell) {}
  vl::Ref operator[](PyObject* name);

 private:
  void read_instances();

  PyObject* cell_;   // the call's argument, which outlives this object
  vl::Ref insts_;    // the cell's `insts`, read at the first look-up
  vl::Ref by_name_;  // instance name -> its first instance
  // An instance name that is not exactly a text might equal a text the way
  // the scan compares; the map then answers nothing and the library decides.
  bool names_are_texts_ = true;
};

}  // namespace lvs
