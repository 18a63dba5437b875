// Netlist assembly: one netlist mapping per subcircuit from the intermediate
// records, normalised by the circuit library, with generic port names of
// subcircuit instances renamed and the placements put back.
#include "netreader/netreader.hpp"

#include <algorithm>
#include <cstring>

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
  if (PyUnicode_IS_ASCII(instance) && PyUnicode_IS_ASCII(port)) {
    Ref joined = vl::check(PyUnicode_New(a + 1 + b, 127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(joined.get());
    std::memcpy(out, PyUnicode_1BYTE_DATA(instance), static_cast<size_t>(a));
    out[a] = ',';
    std::memcpy(out + a + 1, PyUnicode_1BYTE_DATA(port), static_cast<size_t>(b));
    return joined;
  }
  const Py_UCS4 widest = std::max({PyUnicode_MAX_CHAR_VALUE(instance), PyUnicode_MAX_CHAR_VALUE(port), Py_UCS4{127}});
  Ref joined = vl::check(PyUnicode_New(a + 1 + b, widest));
  vl::check(static_cast<int>(PyUnicode_CopyCharacters(joined.get(), 0, instance, 0, a)));
  PyUnicode_WRITE(PyUnicode_KIND(joined.get()), PyUnicode_DATA(joined.get()), a, ',');
  vl::check(static_cast<int>(PyUnicode_CopyCharacters(joined.get(), a + 1, port, 0, b)));
  return joined;
}

// The items of an iterable one by one: a tuple's directly, anything else
// through its iterator.
class Items {
 public:
  explicit Items(PyObject* iterable) : iterable_(Ref::borrow(iterable)) {
    if (!PyTuple_CheckExact(iterable)) iterator_ = vl::check(PyObject_GetIter(iterable));
  }
  // The next item, or an empty Ref at the end.
  Ref next() {
    if (!iterator_) {
      if (at_ == PyTuple_GET_SIZE(iterable_.get())) return Ref();
      return Ref::borrow(PyTuple_GET_ITEM(iterable_.get(), at_++));
    }
    Ref item = Ref::steal(PyIter_Next(iterator_.get()));
    if (!item && PyErr_Occurred()) vl::throw_error();
    return item;
  }

 private:
  Ref iterable_;
  Ref iterator_;
  Py_ssize_t at_ = 0;
};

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

// The records of the IR by id: those of an IR the reader kept, or the values
// of an IR mapping.
struct Records {
  Ir* ir;
  PyObject* mapping;
  Ir::Child child(PyObject* id) const {
    if (ir != nullptr) return ir->child(id);
    return {vl::check(PyObject_GetItem(mapping, id)), nullptr};
  }
};

// A field of a record, or of the fields of one not made.
Ref field(const Ir::Child& child, Ref ConnFields::*member, PyObject* name) {
  if (child.fields != nullptr) return child.fields->*member;
  return vl::getattr(child.record.get(), name);
}

Ref netlist_of(Context& context, Records records, PyObject* subckt, PyObject* keymap, PyObject* given_comments) {
  Ref comments = given_comments == Py_None ? vl::check(PyDict_New()) : Ref::borrow(given_comments);
  Ref ports = vl::check(PyDict_New());
  Ref net_refs = vl::check(PyDict_New());  // internal net -> its reference, or a list of them
  Ref instances = vl::check(PyDict_New());
  Ref placements = vl::check(PyDict_New());
  const Exposed exposed(vl::getattr(subckt, VL_ID("ports")).get());
  Ref subckt_name = vl::getattr(subckt, VL_ID("component"));
  Ref get_ports = context.bindings[Name::get_ports];

  Ref children = vl::getattr(subckt, VL_ID("children_ids"));
  Items child_ids(children.get());
  while (Ref id = child_ids.next()) {
    const Ir::Child record = records.child(id.get());
    Ref component = field(record, &ConnFields::component, VL_ID("component"));
    Ref item_ports = vl::call(get_ports.get(), {component.get()});
    Ref name = field(record, &ConnFields::name, VL_ID("name"));
    if (vl::check(PyDict_Contains(instances.get(), name.get()))) {
      raise_parse_error(context.module(),
                        vl::check(PyUnicode_FromFormat("Instance '%S' is defined more than once in subcircuit '%S'.",
                                                       name.get(), subckt_name.get()))
                            .get());
    }
    Ref settings = field(record, &ConnFields::settings, VL_ID("settings"));
    Ref instance = vl::check(PyDict_New());
    vl::check(PyDict_SetItem(instance.get(), VL_ID("component"), component.get()));
    vl::check(PyDict_SetItem(instance.get(), VL_ID("settings"), patch_settings(context, settings.get(), keymap).get()));
    vl::check(PyDict_SetItem(instances.get(), name.get(), instance.get()));

    if (Ref comment = vl::dict_get(comments.get(), id.get())) {
      Ref placement = placement_of(context, comment.get());
      if (vl::truthy(placement.get())) vl::check(PyDict_SetItem(placements.get(), name.get(), placement.get()));
    }

    Ref nets = field(record, &ConnFields::ports, VL_ID("ports"));
    Items net_items(nets.get());
    Py_ssize_t i = 0;
    while (Ref net = net_items.next()) {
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
  }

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
  return netlist_of(context, Records{nullptr, args[0]}, args[1], args[2], args[3]);
}

constexpr vl::ModuleFunction subckt_def{"_netlist_from_subckt", nullptr, subckt_params, netlist_from_subckt};

// Whether an IR entry is a subcircuit record, as isinstance() tells; the
// record of kept fields is made only when the test could see it.
bool is_subckt(Ir* ir, size_t i, Ir::Child& entry, PyObject* subckt_type) {
  if (entry.fields != nullptr) {
    if (PyType_CheckExact(subckt_type)) {
      return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(entry.fields->cls.get()),
                              reinterpret_cast<PyTypeObject*>(subckt_type));
    }
    ir->mapping();
    entry = ir->at(i);
  }
  return vl::check(PyObject_IsInstance(entry.record.get(), subckt_type)) == 1;
}

// `_recursive_netlist_from_ir`: the netlists of the subcircuits of an IR the
// reader kept (`ir`) or of an IR mapping, normalised, renamed and reversed.
Ref netlists(Context& context, Ir* ir, PyObject* mapping, PyObject* keymap, PyObject* comments) {
  PyObject* module = context.module();
  Ref subckt_type = context.bindings[Name::Subckt];
  Ref nets = vl::check(PyDict_New());
  Ref values = ir == nullptr ? vl::check(PyDict_Values(mapping)) : Ref();
  const size_t count = ir == nullptr ? static_cast<size_t>(PyList_GET_SIZE(values.get())) : ir->size();
  for (size_t i = 0; i < count; ++i) {
    Ir::Child entry = ir == nullptr ? Ir::Child{Ref::borrow(PyList_GET_ITEM(values.get(), static_cast<Py_ssize_t>(i)))}
                                    : ir->at(i);
    if (!is_subckt(ir, i, entry, subckt_type.get())) continue;
    PyObject* record = entry.record.get();
    Ref children = vl::getattr(record, VL_ID("children_ids"));
    if (!vl::truthy(children.get())) continue;
    Ref function = context.bindings[Name::netlist_from_subckt];
    Ref netlist = vl::is_module_function<subckt_def>(function.get())
                      ? netlist_of(context, Records{ir, mapping}, record, keymap, comments)
                      : call_foreign(function.get(), {ir ? ir->mapping() : mapping, record, keymap, comments});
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

Ref recursive_netlist_from_ir(PyObject* module, const Args& args) {
  Context context(module);
  return netlists(context, nullptr, args[0], args[1], args[2]);
}

constexpr vl::ModuleFunction recursive_def{"_recursive_netlist_from_ir", nullptr, recursive_params,
                                           recursive_netlist_from_ir};
}  // namespace

Ref netlists_of(Context& context, Ir& ir, PyObject* keymap) {
  return netlists(context, &ir, nullptr, keymap, ir.comments());
}

bool own_recursive_netlist(PyObject* function) { return vl::is_module_function<recursive_def>(function); }

void add_recursive_netlist_from_ir(PyObject* module) { vl::add_function<recursive_def>(module); }
void add_netlist_from_subckt(PyObject* module) { vl::add_function<subckt_def>(module); }

}  // namespace netreader
