// Netlist assembly: one netlist mapping per subcircuit from the intermediate
// records, normalised by the circuit library, with generic port names of
// subcircuit instances renamed and the placements put back.
#include "netreader/netreader.hpp"

namespace netreader {

namespace {

constexpr Param recursive_params[] = {{"ir", Kind::Positional, Type::Dict},
                                      {"settings_keymap", Kind::Positional, Type::Dict},
                                      {"comments", Kind::Positional, Type::Dict}};
constexpr Param subckt_params[] = {{"ir", Kind::Positional, Type::Dict},
                                   {"subckt"},
                                   {"settings_keymap", Kind::Positional, Type::Dict},
                                   {"comments", Kind::Positional, Type::Dict, true, "None"}};

[[noreturn]] void raise_parse_error(PyObject* module, PyObject* message) {
  Ref error = vl::call(vl::global(module, VL_ID("ParseError")).get(), {message});
  vl::reraise(error.get());
}

Ref netlist_from_subckt(PyObject* module, const Args& args) {
  PyObject* ir = args[0];
  PyObject* subckt = args[1];
  PyObject* keymap = args[2];
  Ref comments = args[3] == Py_None ? vl::check(PyDict_New()) : Ref::borrow(args[3]);

  Ref ports = vl::check(PyDict_New());
  Ref net_refs = vl::check(PyDict_New());  // internal net -> list of references
  Ref instances = vl::check(PyDict_New());
  Ref placements = vl::check(PyDict_New());
  Ref exposed = vl::getattr(subckt, VL_ID("ports"));
  Ref subckt_name = vl::getattr(subckt, VL_ID("component"));
  Ref get_ports = vl::global(module, VL_ID("_get_ports"));

  Ref children = vl::getattr(subckt, VL_ID("children_ids"));
  Ref child_iter = vl::check(PyObject_GetIter(children.get()));
  while (Ref id = Ref::steal(PyIter_Next(child_iter.get()))) {
    Ref record = vl::check(PyObject_GetItem(ir, id.get()));
    Ref component = vl::getattr(record.get(), VL_ID("component"));
    Ref item_ports = vl::call(get_ports.get(), {component.get()});
    Ref name = vl::getattr(record.get(), VL_ID("name"));
    if (vl::check(PyDict_Contains(instances.get(), name.get()))) {
      raise_parse_error(module, vl::check(PyUnicode_FromFormat(
                                              "Instance '%S' is defined more than once in subcircuit '%S'.",
                                              name.get(), subckt_name.get()))
                                    .get());
    }
    Ref settings = vl::getattr(record.get(), VL_ID("settings"));
    Ref instance = vl::check(PyDict_New());
    vl::check(PyDict_SetItem(instance.get(), VL_ID("component"), component.get()));
    vl::check(PyDict_SetItem(instance.get(), VL_ID("settings"),
                             call_global(module, "_patch_settings", {settings.get(), keymap}).get()));
    vl::check(PyDict_SetItem(instances.get(), name.get(), instance.get()));

    if (Ref comment = vl::dict_get(comments.get(), id.get())) {
      Ref placement = call_global(module, "_parse_location_comment", {comment.get()});
      if (vl::check(PyObject_IsTrue(placement.get()))) {
        vl::check(PyDict_SetItem(placements.get(), name.get(), placement.get()));
      }
    }

    Ref nets = vl::getattr(record.get(), VL_ID("ports"));
    Ref net_iter = vl::check(PyObject_GetIter(nets.get()));
    long i = 0;
    while (Ref net = Ref::steal(PyIter_Next(net_iter.get()))) {
      Ref position = vl::check(PyLong_FromLong(i++));
      Ref port_name = call_global(module, "_get_port", {item_ports.get(), position.get()});
      Ref reference = vl::check(PyUnicode_FromFormat("%S,%S", name.get(), port_name.get()));
      if (vl::check(PySequence_Contains(exposed.get(), net.get()))) {
        // One exposed port can stand for one instance port only.
        if (Ref earlier = vl::dict_get(ports.get(), net.get())) {
          Ref both = vl::check(PyList_New(0));
          vl::check(PyList_Append(both.get(), earlier.get()));
          vl::check(PyList_Append(both.get(), reference.get()));
          raise_parse_error(module,
                            vl::check(PyUnicode_FromFormat("Exposed port '%S' of subcircuit '%S' is connected to more "
                                                           "than one instance port: %R. This is currently not "
                                                           "supported.",
                                                           net.get(), subckt_name.get(), both.get()))
                                .get());
        }
        vl::check(PyDict_SetItem(ports.get(), net.get(), reference.get()));
        continue;
      }
      Ref list = vl::dict_get(net_refs.get(), net.get());
      if (!list) {
        list = vl::check(PyList_New(0));
        vl::check(PyDict_SetItem(net_refs.get(), net.get(), list.get()));
      }
      vl::check(PyList_Append(list.get(), reference.get()));
    }
    if (PyErr_Occurred()) vl::throw_error();
  }
  if (PyErr_Occurred()) vl::throw_error();

  Ref connections = vl::check(PyDict_New());
  Ref entries = vl::check(PyDict_Items(net_refs.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    PyObject* net = PyTuple_GET_ITEM(PyList_GET_ITEM(entries.get(), i), 0);
    PyObject* refs = PyTuple_GET_ITEM(PyList_GET_ITEM(entries.get(), i), 1);
    const Py_ssize_t n = PyList_GET_SIZE(refs);
    if (n == 1) {
      vl::check(PyDict_SetItem(ports.get(), net, PyList_GET_ITEM(refs, 0)));
    } else if (n == 2) {
      vl::check(PyDict_SetItem(connections.get(), PyList_GET_ITEM(refs, 0), PyList_GET_ITEM(refs, 1)));
    } else {
      raise_parse_error(module, vl::check(PyUnicode_FromFormat("Net '%S' is connected to more than two ports: %R. "
                                                               "This is currently not supported.",
                                                               net, refs))
                                    .get());
    }
  }

  Ref own_settings = vl::getattr(subckt, VL_ID("settings"));
  Ref settings = call_global(module, "_patch_settings", {own_settings.get(), keymap});
  Ref netlist = vl::check(PyDict_New());
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("instances"), instances.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("connections"), connections.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("ports"), ports.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("settings"), settings.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("placements"), placements.get()));
  return netlist;
}

Ref recursive_netlist_from_ir(PyObject* module, const Args& args) {
  PyObject* ir = args[0];
  PyObject* keymap = args[1];
  PyObject* comments = args[2];
  Ref subckt_type = vl::global(module, VL_ID("Subckt"));
  Ref nets = vl::check(PyDict_New());
  Ref records = vl::check(PyDict_Values(ir));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    PyObject* record = PyList_GET_ITEM(records.get(), i);
    if (!vl::check(PyObject_IsInstance(record, subckt_type.get()))) continue;
    Ref children = vl::getattr(record, VL_ID("children_ids"));
    if (!vl::check(PyObject_IsTrue(children.get()))) continue;
    Ref netlist = call_global(module, "_netlist_from_subckt", {ir, record, keymap, comments});
    Ref name = vl::getattr(record, VL_ID("component"));
    vl::check(PyObject_SetItem(nets.get(), name.get(), netlist.get()));
  }

  Ref sax = vl::global(module, VL_ID("sax"));
  Ref normalised = vl::call_method(sax.get(), VL_ID("netlist"), {nets.get()});
  if (!PyDict_Check(normalised.get())) normalised = vl::call_method(normalised.get(), VL_ID("model_dump"));
  call_global(module, "_patch_ports", {normalised.get()});

  Ref keys = vl::check(PySequence_List(normalised.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    Ref assembled = vl::check(PyObject_GetItem(nets.get(), key));
    Ref placements = vl::check(PyObject_GetItem(assembled.get(), VL_ID("placements")));
    Ref target = vl::check(PyObject_GetItem(normalised.get(), key));
    vl::check(PyObject_SetItem(target.get(), VL_ID("placements"), placements.get()));
  }
  Ref result = vl::check(PyDict_New());
  for (Py_ssize_t i = PyList_GET_SIZE(keys.get()) - 1; i >= 0; --i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    Ref value = vl::check(PyObject_GetItem(normalised.get(), key));
    vl::check(PyDict_SetItem(result.get(), key, value.get()));
  }
  return result;
}

constexpr vl::ModuleFunction recursive_def{"_recursive_netlist_from_ir", nullptr, recursive_params,
                                           recursive_netlist_from_ir};
constexpr vl::ModuleFunction subckt_def{"_netlist_from_subckt", nullptr, subckt_params, netlist_from_subckt};

}  // namespace

void add_recursive_netlist_from_ir(PyObject* module) { vl::add_function<recursive_def>(module); }
void add_netlist_from_subckt(PyObject* module) { vl::add_function<subckt_def>(module); }

}  // namespace netreader
