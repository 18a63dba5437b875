// load_ref_netlist: a schematic file as the reference netlist of the cell
// under test, with the links of its "nets" list added as connections and its
// equivalent ports merged.
#include "lvs/lvs.hpp"

namespace lvs {

namespace {

using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// PortRef(instance=..., port=...) of an "instance,port" text: split at
// every comma, which must give exactly two parts, both kept as they stand.
Ref port_ref(PyObject* module, PyObject* text) {
  // For example, "mmi1,o2" gives instance "mmi1" and port "o2", while "mmi1, o2" keeps the space
  // in " o2". "mmi1" (one part) and "a,b,c" (three parts) raise ValueError with the messages tuple
  // unpacking would give.
  Ref separator = vl::str(",");
  Ref split = vl::call_method(text, VL_ID("split"), {separator});
  Ref parts = vl::check(PySequence_List(split.get()));
  Py_ssize_t count = PyList_GET_SIZE(parts.get());
  if (count != 2) {
    PyErr_Format(PyExc_ValueError, count < 2 ? "not enough values to unpack (expected 2, got %zd)"
                                             : "too many values to unpack (expected 2)",
                 count);
    vl::throw_error();
  }
  Ref netlist_module = vl::global(module, VL_ID("tvx_netlist"));
  Ref type = vl::getattr(netlist_module, VL_ID("PortRef"));
  return vl::call_kw(type, {},
                     {{"instance", PyList_GET_ITEM(parts.get(), 0)}, {"port", PyList_GET_ITEM(parts.get(), 1)}});
}

// ref must be a str and cell may be any object. equivalent_ports is a dict or None and defaults to
// None.
constexpr Param load_ref_netlist_params[] = {
    {.name = "ref", .type = Type::Str, .annotation = "str"},
    {"cell"},
    {.name = "equivalent_ports",
     .type = Type::Dict,
     .none_ok = true,
     .default_text = "None",
     .annotation = "dict[str, list[list[str]]] | None"},
};

// The file is read and parsed once. The parsed data is both validated into a DSchema and read
// directly for its "nets" entries.
Ref load_ref_netlist(PyObject* module, const vl::Args& args) {
  PyObject* ref = args[0];
  PyObject* cell = args[1];
  PyObject* equivalent_ports = args[2];

  Ref path_type = vl::global(module, VL_ID("Path"));
  Ref path = vl::call_method(vl::call(path_type, {ref}), VL_ID("resolve"));
  Ref text = vl::call_method(path, VL_ID("read_text"));
  Ref data = load_yaml(module, text.get());

  Ref tvx = vl::global(module, VL_ID("tvx"));
  Ref schema_type = vl::getattr(tvx, VL_ID("DSchema"));
  Ref schema = vl::call_method(schema_type, VL_ID("model_validate"), {data});

  Ref no_nets = vl::check(PyList_New(0));
  // A file without "nets" adds no connections. Each entry must have "p1" and "p2" keys, and
  // connections are created in list order.
  Ref nets = vl::call_method(data, VL_ID("get"), {VL_ID("nets"), no_nets});
  Ref iterator = vl::check(PyObject_GetIter(nets.get()));
  while (Ref net = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref p1_text = vl::check(PyObject_GetItem(net.get(), VL_ID("p1")));
    Ref p1 = port_ref(module, p1_text.get());
    Ref p2_text = vl::check(PyObject_GetItem(net.get(), VL_ID("p2")));
    Ref p2 = port_ref(module, p2_text.get());
    vl::call_method(schema, VL_ID("create_connection"), {p1, p2});
  }
  if (PyErr_Occurred()) vl::throw_error();

  Ref mapping = Ref::borrow(equivalent_ports);
  // Without a given mapping, groups come only from the cell and the cells it calls, not from the
  // factory registry that optical_lvs also consults.
  if (mapping.is_none()) {
    mapping = vl::check(PyDict_New());
    gather_cell_equivalent_ports(cell, mapping.get());
  }

  // The schema's netlist is returned in its LVS-equivalent form under the cell's name, with the
  // merged port groups.
  Ref netlist = vl::call_method(schema, VL_ID("netlist"));
  Ref equivalent = vl::getattr(netlist, VL_ID("lvs_equivalent"));
  Ref name = vl::getattr(cell, VL_ID("name"));
  return vl::call_kw(equivalent, {name}, {{"equivalent_ports", mapping}});
}

constexpr vl::ModuleFunction load_ref_netlist_def{"load_ref_netlist", nullptr, load_ref_netlist_params,
                                                  load_ref_netlist};

}  // namespace

void add_load_ref_netlist(PyObject* module) { vl::add_function<load_ref_netlist_def>(module); }

}  // namespace lvs
