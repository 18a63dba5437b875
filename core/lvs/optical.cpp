// The built-in optical check: the layout netlist of a duplicate of the cell,
// extracted with the active PDK's electrical connectivity, against the
// reference netlist, with the differences in a new report database.
#include "lvs/lvs.hpp"

namespace lvs {

namespace {

using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// Port groups of every factory in the process-wide registry, under the
// factory's name, then those of the cell and the cells it calls.
Ref default_equivalent_ports(PyObject* module, PyObject* cell) {
  // Registry entries go in first, keyed by factory name. gather_cell_equivalent_ports then writes
  // the duplicate's hierarchy under cell names, overwriting any registry entry with the same key.
  Ref mapping = vl::check(PyDict_New());
  Ref ql = vl::global(module, VL_ID("ql"));
  Ref celldb = vl::getattr(ql, VL_ID("celldb"));
  Ref factories = vl::getattr(celldb, VL_ID("factories"));
  Ref items = vl::call_method(factories, VL_ID("items"));
  Ref iterator = vl::check(PyObject_GetIter(items.get()));
  while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
    auto [name, factory] = vl::unpack_pair(pair);
    Ref groups = vl::getattr(factory, VL_ID("lvs_equivalent_ports"));
    // A factory whose groups are None is left out, so every value in the mapping is non-None.
    if (!groups.is_none()) vl::check(PyObject_SetItem(mapping.get(), name.get(), groups.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  gather_cell_equivalent_ports(cell, mapping.get());
  return mapping;
}

// Always raises ValueError naming the duplicate cell. throw_error carries the pending error out,
// so a caller never continues past this call.
[[noreturn]] void raise_no_schematic(PyObject* duplicate) {
  Ref name = vl::getattr(duplicate, VL_ID("name"));
  Ref message = vl::check(PyUnicode_FromFormat(
      "Cell used for LVS cell=%S does not have an attached schematic. "
      "Either a reference schematic must be provided or a schematic must be attached to the cell.",
      name.get()));
  PyErr_SetObject(PyExc_ValueError, message.get());
  vl::throw_error();
}

// cell is required. ref is a text or None, and equivalent_ports a dict or None; both default to
// None.
constexpr Param optical_lvs_params[] = {
    {"cell"},
    {"ref", Kind::Positional, Type::Str, true, "None"},
    {"equivalent_ports", Kind::Positional, Type::Dict, true, "None"},
};

// Builds an empty report database named after the cell, chooses the reference netlist, and
// extracts the layout netlist with the PDK connectivity. Four passes then receive the database,
// and the database is returned.
Ref optical_lvs(PyObject* module, const vl::Args& args) {
  PyObject* cell = args[0];
  PyObject* ref = args[1];
  PyObject* equivalent_ports = args[2];

  Ref rdbcore = vl::global(module, VL_ID("rdbcore"));
  Ref report_type = vl::getattr(rdbcore, VL_ID("ReportDatabase"));
  Ref cell_name = vl::getattr(cell, VL_ID("name"));
  Ref report_name = vl::check(PyUnicode_FromFormat("LVS Diff - %S", cell_name.get()));
  // For a cell named "ring", the report is named "LVS Diff - ring".
  Ref rdb = vl::call(report_type, {report_name});

  Ref get_pdk = vl::global(module, VL_ID("get_pdk"));
  Ref pdk = vl::call(get_pdk);

  // Every later step works on the duplicate, never on `cell` itself.
  Ref duplicate = vl::call_method(cell, VL_ID("dup"));
  {
    // Reading and writing back each name makes it the instance's own.
    Ref insts = vl::getattr(duplicate, VL_ID("insts"));
    Ref iterator = vl::check(PyObject_GetIter(insts.get()));
    while (Ref inst = Ref::steal(PyIter_Next(iterator.get()))) {
      Ref name = vl::getattr(inst, VL_ID("name"));
      vl::setattr(inst, VL_ID("name"), name);
    }
    if (PyErr_Occurred()) vl::throw_error();
  }

  // A given mapping is used as passed, not copied; without one, it is built from the registry and
  // the duplicate. The same object then goes to the reference loader and to the extraction, so
  // both netlists merge the same port groups.
  Ref mapping = equivalent_ports == Py_None ? default_equivalent_ports(module, duplicate.get())
                                            : Ref::borrow(equivalent_ports);

  Ref ref_netlist;
  // A reference file takes precedence over an attached schematic. load_ref_netlist always receives
  // a non-None mapping here, so it never gathers its own.
  if (ref != Py_None) {
    Ref load = module_callable(module, "load_ref_netlist");
    ref_netlist = vl::call_kw(load, {ref, duplicate}, {{"equivalent_ports", mapping}});
  } else {
    Ref schematic = vl::getattr(duplicate, VL_ID("schematic"));
    // With neither a file nor a schematic, the error is raised before any extraction.
    if (schematic.is_none()) raise_no_schematic(duplicate.get());
    Ref netlist = vl::call_method(schematic, VL_ID("netlist"));
    Ref equivalent = vl::getattr(netlist, VL_ID("lvs_equivalent"));
    Ref name = vl::getattr(duplicate, VL_ID("name"));
    // The attached schematic's netlist is put into its equivalent form under the duplicate's name,
    // as load_ref_netlist does for a file.
    ref_netlist = vl::call_kw(equivalent, {name}, {{"equivalent_ports", mapping}});
  }

  Ref extract = module_callable(module, "extract_lvs_netlist");
  // pdk.connectivity is passed as electrical_layers, which connectivity_of converts into layer
  // descriptions.
  Ref connectivity = vl::getattr(pdk, VL_ID("connectivity"));
  Ref lvs_netlist = vl::call_kw(extract, {duplicate},
                                {{"electrical_layers", connectivity}, {"equivalent_ports", mapping}});

  // Each pass is looked up by name at call time and receives the same four objects. Their return
  // values are discarded, so they act only through these arguments.
  for (const char* pass : {"find_unknown_nets", "find_missing_nets", "find_missing_instances", "find_unknown_instances"}) {
    Ref function = module_callable(module, pass);
    vl::call(function, {rdb, duplicate, ref_netlist, lvs_netlist});
  }
  return rdb;
}

constexpr vl::ModuleFunction optical_lvs_def{"optical_lvs", nullptr, optical_lvs_params, optical_lvs};

// electrical_layers takes any iterable of layer groups and defaults to None, which yields an empty
// connectivity.
constexpr Param extract_lvs_netlist_params[] = {
    {"cell"},
    {"electrical_layers", Kind::Positional, Type::Any, false, "None"},
    {"equivalent_ports", Kind::Positional, Type::Dict, true, "None"},
};

// Each connectivity specification becomes a tuple of layer descriptions of
// the cell's own library, found through the layout library's layer indexes.
Ref connectivity_of(PyObject* module, PyObject* cell, PyObject* electrical_layers) {
  // For example, [(a, b), (c,)] becomes [(info_a, info_b), (info_c,)], each info taken from the
  // cell's library through the index ql.get_layer returns. None or an empty iterable gives an
  // empty list.
  Ref connectivity = vl::check(PyList_New(0));
  if (electrical_layers == Py_None) return connectivity;
  Ref specs = vl::check(PyObject_GetIter(electrical_layers));
  while (Ref spec = Ref::steal(PyIter_Next(specs.get()))) {
    Ref infos = vl::check(PyList_New(0));
    Ref layers = vl::check(PyObject_GetIter(spec.get()));
    while (Ref layer = Ref::steal(PyIter_Next(layers.get()))) {
      Ref ql = vl::global(module, VL_ID("ql"));
      Ref index = vl::call_method(ql, VL_ID("get_layer"), {layer});
      Ref celldb = vl::getattr(cell, VL_ID("celldb"));
      Ref info = vl::call_method(celldb, VL_ID("get_info"), {index});
      vl::check(PyList_Append(infos.get(), info.get()));
    }
    if (PyErr_Occurred()) vl::throw_error();
    Ref group = vl::check(PyList_AsTuple(infos.get()));
    vl::check(PyList_Append(connectivity.get(), group.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return connectivity;
}

// Asks the cell for its netlists with the converted connectivity and ignore_unnamed set, then
// returns the entry under the cell's own name. A missing entry raises from that lookup.
Ref extract_lvs_netlist(PyObject* module, const vl::Args& args) {
  PyObject* cell = args[0];
  PyObject* electrical_layers = args[1];
  PyObject* equivalent_ports = args[2];
  Ref connectivity = connectivity_of(module, cell, electrical_layers);
  Ref netlist = vl::getattr(cell, VL_ID("netlist"));
  Ref netlists = vl::call_kw(netlist, {},
                             {{"connectivity", connectivity},
                              {"equivalent_ports", equivalent_ports},
                              {"ignore_unnamed", Py_True}});
  Ref name = vl::getattr(cell, VL_ID("name"));
  return vl::check(PyObject_GetItem(netlists.get(), name.get()));
}

constexpr vl::ModuleFunction extract_lvs_netlist_def{"extract_lvs_netlist", nullptr, extract_lvs_netlist_params,
                                                     extract_lvs_netlist};

}  // namespace

// Both functions become module globals, which is how optical_lvs reaches extract_lvs_netlist
// through module_callable.
void add_optical_lvs(PyObject* module) { vl::add_function<optical_lvs_def>(module); }
void add_extract_lvs_netlist(PyObject* module) { vl::add_function<extract_lvs_netlist_def>(module); }

}  // namespace lvs
