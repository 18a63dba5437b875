// Module `lvs`: layout versus schematic. A cell's layout netlist, extracted
// with the PDK's connectivity, is compared with its reference netlist (a
// `.pic.yml` schematic or the schematic attached to the cell); every missing
// or unknown instance and net becomes an item of a report database. The
// outside engine `norrik` can do the comparison instead.
//
// Loading the module imports only standard modules and the lazy-loading
// module; the layout and cell libraries, KLayout, numpy, PyYAML and the PDK
// module are placeholders, imported at their first use.
#include "lvs/lvs.hpp"

#include "common/classes.hpp"

namespace lvs {

// Works like `from module_name import name` as an absolute import (level 0). Because a fromlist is
// given, a package's submodule of that name is loaded too. A name still missing afterwards raises
// ImportError carrying the module name.
vl::Ref import_name(const char* module_name, const char* name) {
  vl::Ref source = vl::str(module_name);
  vl::Ref attribute = vl::str(name);
  vl::Ref fromlist = vl::check(PyTuple_Pack(1, attribute.get()));
  vl::Ref imported = vl::check(PyImport_ImportModuleLevelObject(source.get(), nullptr, nullptr, fromlist.get(), 0));
  vl::Ref value = vl::getattr_optional(imported, attribute);
  if (!value) {
    vl::Ref error = vl::check(
        PyUnicode_FromFormat("cannot import name '%U' from '%U'", attribute.get(), source.get()));
    PyErr_SetImportError(error.get(), source.get(), nullptr);
    vl::throw_error();
  }
  return value;
}

// The function is read from the module's globals at each call. Whatever the global holds at that
// moment, including a replacement set from Python, is what runs.
vl::Ref module_callable(PyObject* module, const char* name) { return vl::global(module, vl::str(name)); }

// Fills `mapping` with port groups keyed by cell name: the cell itself first, then every cell it
// calls. A later cell with the same name overwrites the earlier entry.
void gather_cell_equivalent_ports(PyObject* cell, PyObject* mapping) {
  vl::Ref celldb = vl::getattr(cell, VL_ID("celldb"));
  vl::Ref indices = vl::check(PyList_New(0));
  vl::Ref own_index = vl::call_method(cell, VL_ID("cell_index"));
  vl::check(PyList_Append(indices.get(), own_index.get()));
  vl::Ref called = vl::call_method(cell, VL_ID("called_cells"));
  vl::Ref iterator = vl::check(PyObject_GetIter(called.get()));
  while (vl::Ref index = vl::Ref::steal(PyIter_Next(iterator.get()))) vl::check(PyList_Append(indices.get(), index.get()));
  if (PyErr_Occurred()) vl::throw_error();

  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(indices.get()); ++i) {
    vl::Ref member = vl::check(PyObject_GetItem(celldb.get(), PyList_GET_ITEM(indices.get(), i)));
    vl::Ref groups = vl::getattr(member, VL_ID("lvs_equivalent_ports"));
    // A cell without its own groups uses those of the factory named on it, looked up in the
    // member's own library. With no factory name, or a factory whose groups are None, the cell
    // adds nothing.
    if (groups.is_none()) {
      vl::Ref has_factory = vl::call_method(member, VL_ID("has_factory_name"));
      if (!vl::truthy(has_factory)) continue;
      vl::Ref own_library = vl::getattr(member, VL_ID("celldb"));
      vl::Ref factories = vl::getattr(own_library, VL_ID("factories"));
      vl::Ref factory_name = vl::getattr(member, VL_ID("factory_name"));
      vl::Ref factory = vl::check(PyObject_GetItem(factories.get(), factory_name.get()));
      groups = vl::getattr(factory, VL_ID("lvs_equivalent_ports"));
      if (groups.is_none()) continue;
    }
    vl::Ref name = vl::getattr(member, VL_ID("name"));
    vl::check(PyObject_SetItem(mapping, name.get(), groups.get()));
  }
}

vl::Ref load_yaml(PyObject* module, PyObject* text) {
  vl::Ref yaml = vl::global(module, VL_ID("yaml"));
  // CSafeLoader exists only when PyYAML was built with its C extension; otherwise the pure-Python
  // SafeLoader reads the same documents.
  vl::Ref loader = vl::getattr_optional(yaml, VL_ID("CSafeLoader"));
  if (!loader) loader = vl::getattr(yaml, VL_ID("SafeLoader"));
  vl::Ref load = vl::getattr(yaml, VL_ID("load"));
  return vl::call_kw(load, {text}, {{"Loader", loader}});
}

// The name table is built on first use. A text key is answered from it only when every instance
// name was an exact str. A miss, any other key, or a collection with non-text names goes to the
// instances' own lookup, so its errors and rules apply unchanged.
vl::Ref InstancesByName::operator[](PyObject* name) {
  if (!by_name_) read_instances();
  if (names_are_texts_ && PyUnicode_CheckExact(name)) {
    if (vl::Ref inst = vl::dict_get(by_name_, name)) return inst;
  }
  return vl::check(PyObject_GetItem(insts_.get(), name));
}

void InstancesByName::read_instances() {
  vl::Ref insts = vl::getattr(cell_, VL_ID("insts"));
  vl::Ref by_name = vl::check(PyDict_New());
  bool names_are_texts = true;
  vl::Ref iterator = vl::check(PyObject_GetIter(insts.get()));
  while (vl::Ref inst = vl::Ref::steal(PyIter_Next(iterator.get()))) {
    vl::Ref name = vl::getattr(inst, VL_ID("name"));
    // One name that is not an exact str ends the scan. The partial table is kept but never
    // consulted, since names_are_texts_ is false.
    if (!PyUnicode_CheckExact(name.get())) {
      names_are_texts = false;
      break;
    }
    PyObject* first = nullptr;
    // setdefault keeps the first instance for a repeated name. The new reference it returns in
    // `first` is released at once.
    vl::check(PyDict_SetDefaultRef(by_name.get(), name.get(), inst.get(), &first));
    Py_DECREF(first);
  }
  if (PyErr_Occurred()) vl::throw_error();
  // The members are set only after the scan finishes. A failure while iterating therefore leaves
  // the table unbuilt, and the next lookup scans again.
  insts_ = insts;
  by_name_ = by_name;
  names_are_texts_ = names_are_texts;
}

namespace {

// PROPID: the integer enumeration of GDS property keys, as a class statement makes it.
void add_propid(PyObject* module) {
  // Members NAME = 0 and PURPOSE = 1. IntEnum must already be a module global, which exec_lvs
  // imports before calling this.
  vl::Ref int_enum = vl::global(module, VL_ID("IntEnum"));
  vl::Ref name = vl::check(PyLong_FromLong(0));
  vl::Ref purpose = vl::check(PyLong_FromLong(1));
  vl::Ref propid = vl::make_subclass(module, {"PROPID", "Mapping for GDS properties.", {}}, int_enum.get(),
                                     {{"NAME", name.get()}, {"PURPOSE", purpose.get()}});
  vl::set_global(module, "PROPID", propid);
}

// lvs_categories: the category names of the report database.
void add_categories(PyObject* module) {
  vl::Ref namespace_type = vl::global(module, VL_ID("SimpleNamespace"));
  vl::Ref unknown_instances = vl::str("Unknown Instances");
  vl::Ref missing_instances = vl::str("Missing Instances");
  vl::Ref missing_nets = vl::str("Missing Connections or Links");
  vl::Ref unknown_nets = vl::str("Unknown Connections or Links");
  // The four texts become attributes of one SimpleNamespace, reached as
  // lvs_categories.unknown_instances and so on.
  vl::Ref categories = vl::call_kw(namespace_type, {},
                                   {{"unknown_instances", unknown_instances},
                                    {"missing_instances", missing_instances},
                                    {"missing_nets", missing_nets},
                                    {"unknown_nets", unknown_nets}});
  vl::set_global(module, "lvs_categories", categories);
}

// Runs when the module is executed. The standard names are bound first because add_propid and
// add_categories read IntEnum and SimpleNamespace from the module globals.
void exec_lvs(PyObject* module) {
  // Standard modules and names.
  vl::import_from(module, "enum", {"IntEnum"});
  vl::import_from(module, "functools", {"cache"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "types", {"SimpleNamespace"});
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});

  // Outside modules, imported at first use.
  vl::bind_lazy(module, "ql", "quillet");
  vl::bind_lazy(module, "tvx", "tavrix");
  vl::bind_lazy(module, "tvx_netlist", "tavrix.netlist");
  vl::bind_lazy(module, "rdbcore", "klayout.rdbcore");
  vl::bind_lazy(module, "np", "numpy");
  vl::bind_lazy(module, "yaml", "yaml");
  vl::bind_lazy(module, "get_pdk", "vorlane.core.pdk", "get_pdk");

  // set_all receives an empty list.
  vl::set_all(module, {});
  add_propid(module);
  add_categories(module);

  // The order of these registrations is free. Functions that call one another find each other
  // through module_callable at call time.
  add_run_lvs(module);
  add_run_norrik_lvs(module);
  add_build_recursive_netlist(module);
  add_optical_lvs(module);
  add_extract_lvs_netlist(module);
  add_difference_passes(module);
  add_add_net_items(module);
  add_load_ref_netlist(module);
  add_arrows(module);
}

}  // namespace

}  // namespace lvs

// Registers module lvs with its docstring and exec_lvs as its execution step.
VL_MODULE(lvs, "Layout v Schematic.", lvs::exec_lvs)
