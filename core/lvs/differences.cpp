// The four difference passes between the layout netlist and the reference:
// instances matched by name, nets by the netlist model's equality. Each pass
// leaves its category in the report database even when it finds nothing.
#include "lvs/lvs.hpp"

namespace lvs {

namespace {

using vl::Param;
using vl::Ref;

// All four passes take the same four arguments in this order, and each pass reads them as args[0]
// to args[3].
constexpr Param pass_params[] = {{"rdb"}, {"cell"}, {"ref_netlist"}, {"lvs_netlist"}};

// The category named by `attribute` of lvs_categories, found or created.
Ref category(PyObject* module, PyObject* rdb, PyObject* attribute) {
  // The category path is read from the module global lvs_categories on every call. The lookup
  // comes before the create so that rerunning a pass on the same rdb reuses the category. A falsy
  // lookup result counts as absent.
  Ref categories = vl::global(module, VL_ID("lvs_categories"));
  Ref name = vl::getattr(categories, attribute);
  Ref found = vl::call_method(rdb, VL_ID("category_by_path"), {name});
  if (vl::truthy(found)) return found;
  return vl::call_method(rdb, VL_ID("create_category"), {name});
}

// Report cells are keyed by the layout cell's name, so every item that all passes add for one cell
// lands in the same report cell.
Ref report_cell(PyObject* rdb, PyObject* cell) {
  Ref name = vl::getattr(cell, VL_ID("name"));
  Ref found = vl::call_method(rdb, VL_ID("cell_by_qname"), {name});
  if (vl::truthy(found)) return found;
  return vl::call_method(rdb, VL_ID("create_cell"), {name});
}

// Calls `each(record)` for every instance record of `from` whose name `other` lacks.
template <class Each>
void for_each_absent_instance(PyObject* from, PyObject* other, Each&& each) {
  Ref from_instances = vl::getattr(from, VL_ID("instances"));
  Ref other_instances = vl::getattr(other, VL_ID("instances"));
  Ref records = vl::call_method(from_instances, VL_ID("values"));
  Ref iterator = vl::check(PyObject_GetIter(records.get()));
  // PyIter_Next returns null both at the end and on error, so the loop stops either way.
  while (Ref record = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::getattr(record, VL_ID("name"));
    // Only a None result from get counts as absent, so a name in `other` that maps to None is
    // reported like a missing one.
    Ref counterpart = vl::call_method(other_instances, VL_ID("get"), {name});
    if (counterpart.is_none()) each(name.get());
  }
  // A pending exception is what tells an iteration failure apart from a normal end.
  if (PyErr_Occurred()) vl::throw_error();
}

Ref find_unknown_instances(PyObject* module, const vl::Args& args) {
  PyObject* rdb = args[0];
  PyObject* cell = args[1];
  PyObject* ref_netlist = args[2];
  PyObject* lvs_netlist = args[3];
  Ref cat = category(module, rdb, VL_ID("unknown_instances"));
  Ref rcell = report_cell(rdb, cell);
  // The map is built once per call, so each unknown instance costs one look-up rather than a scan
  // of the cell. A name the layout cell lacks still raises through the library.
  InstancesByName insts(cell);
  for_each_absent_instance(lvs_netlist, ref_netlist, [&](PyObject* name) {
    // Each item gets the instance's bounding box, then the text. %R writes the repr, so a name u1
    // reads "Instance 'u1' is not present in the reference netlist".
    Ref item = vl::call_method(rdb, VL_ID("create_item"), {rcell, cat});
    Ref inst = insts[name];
    Ref box = vl::call_method(inst, VL_ID("dbbox"));
    vl::call_method(item, VL_ID("add_value"), {box});
    Ref text = vl::check(PyUnicode_FromFormat("Instance %R is not present in the reference netlist", name));
    vl::call_method(item, VL_ID("add_value"), {text});
  });
  return Ref::none();
}

Ref find_missing_instances(PyObject* module, const vl::Args& args) {
  PyObject* rdb = args[0];
  PyObject* cell = args[1];
  PyObject* ref_netlist = args[2];
  PyObject* lvs_netlist = args[3];
  Ref cat = category(module, rdb, VL_ID("missing_instances"));
  Ref rcell = report_cell(rdb, cell);
  // The roles are reversed here: reference instances absent from the extracted netlist have no
  // layout instance, so their items carry only the text.
  for_each_absent_instance(ref_netlist, lvs_netlist, [&](PyObject* name) {
    Ref item = vl::call_method(rdb, VL_ID("create_item"), {rcell, cat});
    Ref text = vl::check(PyUnicode_FromFormat("Instance %R not found in the netlist", name));
    vl::call_method(item, VL_ID("add_value"), {text});
  });
  return Ref::none();
}

// set(from.nets) - set(other.nets), reported through _add_net_items.
void report_nets(PyObject* module, PyObject* rdb, PyObject* cell, PyObject* attribute, PyObject* from,
                 PyObject* other, PyObject* missing) {
  Ref cat = category(module, rdb, attribute);
  Ref from_nets = vl::getattr(from, VL_ID("nets"));
  Ref other_nets = vl::getattr(other, VL_ID("nets"));
  // Subtracting the sets gives the set difference under the nets' own hash and equality. For
  // example, nets {a, b, c} minus {b} leaves {a, c}. An empty difference still goes to
  // _add_net_items, which then adds no items, while the category created above stays in place.
  Ref from_set = vl::check(PySet_New(from_nets.get()));
  Ref other_set = vl::check(PySet_New(other_nets.get()));
  Ref difference = vl::check(PyNumber_Subtract(from_set.get(), other_set.get()));
  // The function is fetched through the module's current binding, so a replacement bound in the
  // module is the one called.
  Ref add_net_items = module_callable(module, "_add_net_items");
  vl::call_kw(add_net_items, {},
              {{"cell", cell}, {"rdb", rdb}, {"nets", difference}, {"cat", cat}, {"missing", missing}});
}

Ref find_unknown_nets(PyObject* module, const vl::Args& args) {
  PyObject* rdb = args[0];
  PyObject* cell = args[1];
  PyObject* ref_netlist = args[2];
  PyObject* lvs_netlist = args[3];
  // Passing Py_False makes _add_net_items prefix each item with "Unknown net found: ".
  report_nets(module, rdb, cell, VL_ID("unknown_nets"), lvs_netlist, ref_netlist, Py_False);
  return Ref::none();
}

Ref find_missing_nets(PyObject* module, const vl::Args& args) {
  PyObject* rdb = args[0];
  PyObject* cell = args[1];
  PyObject* ref_netlist = args[2];
  PyObject* lvs_netlist = args[3];
  // Passing Py_True selects the "Missing net: " prefix. The net sets are swapped relative to
  // find_unknown_nets.
  report_nets(module, rdb, cell, VL_ID("missing_nets"), ref_netlist, lvs_netlist, Py_True);
  return Ref::none();
}

constexpr vl::ModuleFunction find_unknown_instances_def{"find_unknown_instances", nullptr, pass_params,
                                                        find_unknown_instances};
constexpr vl::ModuleFunction find_missing_instances_def{"find_missing_instances", nullptr, pass_params,
                                                        find_missing_instances};
constexpr vl::ModuleFunction find_unknown_nets_def{"find_unknown_nets", nullptr, pass_params, find_unknown_nets};
constexpr vl::ModuleFunction find_missing_nets_def{"find_missing_nets", nullptr, pass_params, find_missing_nets};

}  // namespace

// Each pass becomes a module function under the name given in its def.
void add_difference_passes(PyObject* module) {
  vl::add_function<find_unknown_instances_def>(module);
  vl::add_function<find_missing_instances_def>(module);
  vl::add_function<find_unknown_nets_def>(module);
  vl::add_function<find_missing_nets_def>(module);
}

}  // namespace lvs
