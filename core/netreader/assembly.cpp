// Netlist assembly: one netlist mapping per subcircuit from the intermediate
// records, normalised by the circuit library, with generic port names of
// subcircuit instances renamed and the placements put back.
#include "netreader/netreader.hpp"

#include <algorithm>

namespace netreader {

namespace {

constexpr Param recursive_params[] = {{"ir", Kind::Positional, Type::Dict},
                                      {"settings_keymap", Kind::Positional, Type::Dict},
                                      {"comments", Kind::Positional, Type::Dict}};
constexpr Param subckt_params[] = {{"ir", Kind::Positional, Type::Dict},
                                   {"subckt"},
                                   {"settings_keymap", Kind::Positional, Type::Dict},
                                   {"comments", Kind::Positional, Type::Dict, true, "None"}};

// "instance,port" of two texts.
Ref reference_of(PyObject* instance, PyObject* port) {
  if (!PyUnicode_CheckExact(instance) || !PyUnicode_CheckExact(port)) {
    return vl::check(PyUnicode_FromFormat("%S,%S", instance, port));
  }
  const Py_ssize_t a = PyUnicode_GET_LENGTH(instance);
  const Py_ssize_t b = PyUnicode_GET_LENGTH(port);
  const Py_UCS4 widest = std::max({PyUnicode_MAX_CHAR_VALUE(instance), PyUnicode_MAX_CHAR_VALUE(port), Py_UCS4{127}});
  Ref joined = vl::check(PyUnicode_New(a + 1 + b, widest));
  vl::check(static_cast<int>(PyUnicode_CopyCharacters(joined.get(), 0, instance, 0, a)));
  PyUnicode_WRITE(PyUnicode_KIND(joined.get()), PyUnicode_DATA(joined.get()), a, ',');
  vl::check(static_cast<int>(PyUnicode_CopyCharacters(joined.get(), a + 1, port, 0, b)));
  return joined;
}

// Membership in the subcircuit's own ports: a set when they are all texts, so
// that each net costs one hash look-up (the tuple's own `in` otherwise).
class Exposed {
 public:
  explicit Exposed(PyObject* ports) : ports_(Ref::borrow(ports)) {
    if (!PyTuple_CheckExact(ports)) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ports); ++i) {
      if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(ports, i))) return;
    }
    set_ = vl::check(PySet_New(ports));
  }

  bool contains(PyObject* net) const {
    if (set_ && PyUnicode_CheckExact(net)) return vl::check(PySet_Contains(set_.get(), net)) == 1;
    return vl::check(PySequence_Contains(ports_.get(), net)) == 1;
  }

 private:
  Ref ports_;
  Ref set_;
};

Ref placement_of(Context& context, PyObject* comment) {
  Ref function = context.bindings[Name::parse_location_comment];
  if (!own_location_comment(function.get())) return call_foreign(function.get(), {comment});
  vl::check_argument("comment", comment, Type::Str, false);
  return location_placement(context, comment);
}

Ref netlist_of(Context& context, PyObject* ir, PyObject* subckt, PyObject* keymap, PyObject* given_comments) {
  Ref comments = given_comments == Py_None ? vl::check(PyDict_New()) : Ref::borrow(given_comments);
  Ref ports = vl::check(PyDict_New());
  Ref net_refs = vl::check(PyDict_New());  // internal net -> its reference, or a list of them
  Ref instances = vl::check(PyDict_New());
  Ref placements = vl::check(PyDict_New());
  const Exposed exposed(vl::getattr(subckt, VL_ID("ports")).get());
  Ref subckt_name = vl::getattr(subckt, VL_ID("component"));
  Ref get_ports = context.bindings[Name::get_ports];

  Ref children = vl::getattr(subckt, VL_ID("children_ids"));
  Ref child_iter = vl::check(PyObject_GetIter(children.get()));
  while (Ref id = Ref::steal(PyIter_Next(child_iter.get()))) {
    Ref record = vl::check(PyObject_GetItem(ir, id.get()));
    Ref component = vl::getattr(record.get(), VL_ID("component"));
    Ref item_ports = vl::call(get_ports.get(), {component.get()});
    Ref name = vl::getattr(record.get(), VL_ID("name"));
    if (vl::check(PyDict_Contains(instances.get(), name.get()))) {
      raise_parse_error(context.module(),
                        vl::check(PyUnicode_FromFormat("Instance '%S' is defined more than once in subcircuit '%S'.",
                                                       name.get(), subckt_name.get()))
                            .get());
    }
    Ref settings = vl::getattr(record.get(), VL_ID("settings"));
    Ref instance = vl::check(PyDict_New());
    vl::check(PyDict_SetItem(instance.get(), VL_ID("component"), component.get()));
    vl::check(PyDict_SetItem(instance.get(), VL_ID("settings"), patch_settings(context, settings.get(), keymap).get()));
    vl::check(PyDict_SetItem(instances.get(), name.get(), instance.get()));

    if (Ref comment = vl::dict_get(comments.get(), id.get())) {
      Ref placement = placement_of(context, comment.get());
      if (vl::truthy(placement.get())) vl::check(PyDict_SetItem(placements.get(), name.get(), placement.get()));
    }

    Ref nets = vl::getattr(record.get(), VL_ID("ports"));
    Ref net_iter = vl::check(PyObject_GetIter(nets.get()));
    Py_ssize_t i = 0;
    while (Ref net = Ref::steal(PyIter_Next(net_iter.get()))) {
      Ref reference = reference_of(name.get(), port_name(context, item_ports.get(), i++).get());
      if (exposed.contains(net.get())) {
        // One exposed port can stand for one instance port only.
        if (Ref earlier = vl::dict_get(ports.get(), net.get())) {
          Ref both = vl::check(PyList_New(0));
          vl::check(PyList_Append(both.get(), earlier.get()));
          vl::check(PyList_Append(both.get(), reference.get()));
          raise_parse_error(context.module(),
                            vl::check(PyUnicode_FromFormat("Exposed port '%S' of subcircuit '%S' is connected to more "
                                                           "than one instance port: %R. This is currently not "
                                                           "supported.",
                                                           net.get(), subckt_name.get(), both.get()))
                                .get());
        }
        vl::check(PyDict_SetItem(ports.get(), net.get(), reference.get()));
        continue;
      }
      // A net's only reference is held alone; a list is made at its second.
      Ref earlier = vl::dict_get(net_refs.get(), net.get());
      if (!earlier) {
        vl::check(PyDict_SetItem(net_refs.get(), net.get(), reference.get()));
      } else if (PyList_CheckExact(earlier.get())) {
        vl::check(PyList_Append(earlier.get(), reference.get()));
      } else {
        Ref both = vl::check(PyList_New(2));
        PyList_SET_ITEM(both.get(), 0, earlier.release());
        PyList_SET_ITEM(both.get(), 1, reference.release());
        vl::check(PyDict_SetItem(net_refs.get(), net.get(), both.get()));
      }
    }
    if (PyErr_Occurred()) vl::throw_error();
  }
  if (PyErr_Occurred()) vl::throw_error();

  Ref connections = vl::check(PyDict_New());
  PyObject* net = nullptr;
  PyObject* refs = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(net_refs.get(), &pos, &net, &refs);) {
    if (!PyList_CheckExact(refs)) {
      vl::check(PyDict_SetItem(ports.get(), net, refs));
      continue;
    }
    const Py_ssize_t n = PyList_GET_SIZE(refs);
    if (n == 2) {
      vl::check(PyDict_SetItem(connections.get(), PyList_GET_ITEM(refs, 0), PyList_GET_ITEM(refs, 1)));
    } else {
      raise_parse_error(context.module(),
                        vl::check(PyUnicode_FromFormat("Net '%S' is connected to more than two ports: %R. "
                                                       "This is currently not supported.",
                                                       net, refs))
                            .get());
    }
  }

  Ref own_settings = vl::getattr(subckt, VL_ID("settings"));
  Ref settings = patch_settings(context, own_settings.get(), keymap);
  Ref netlist = vl::check(PyDict_New());
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("instances"), instances.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("connections"), connections.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("ports"), ports.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("settings"), settings.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("placements"), placements.get()));
  return netlist;
}

Ref netlist_from_subckt(PyObject* module, const Args& args) {
  Context context(module);
  return netlist_of(context, args[0], args[1], args[2], args[3]);
}

constexpr vl::ModuleFunction subckt_def{"_netlist_from_subckt", nullptr, subckt_params, netlist_from_subckt};

Ref recursive_netlist_from_ir(PyObject* module, const Args& args) {
  Context context(module);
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
    Ref function = context.bindings[Name::netlist_from_subckt];
    Ref netlist = vl::is_module_function<subckt_def>(function.get())
                      ? netlist_of(context, ir, record, keymap, comments)
                      : call_foreign(function.get(), {ir, record, keymap, comments});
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
}  // namespace

void add_recursive_netlist_from_ir(PyObject* module) { vl::add_function<recursive_def>(module); }
void add_netlist_from_subckt(PyObject* module) { vl::add_function<subckt_def>(module); }

}  // namespace netreader
