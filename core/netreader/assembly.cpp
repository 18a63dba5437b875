// Netlist assembly: one netlist mapping per subcircuit from the intermediate
// records, normalised by the circuit library, with generic port names of
// subcircuit instances renamed and the placements put back.
#include "netreader/netreader.hpp"

#include <algorithm>
#include <cstring>

namespace netreader {

namespace {

constexpr Param recursive_params[] = {
    {.name = "ir", .type = Type::Dict, .annotation = "dict[int, Any]"},
    {.name = "settings_keymap", .type = Type::Dict, .annotation = "dict[str, Any]"},
    {.name = "comments", .type = Type::Dict, .annotation = "dict[int, Any]"},
};
constexpr Param subckt_params[] = {
    {.name = "ir", .type = Type::Dict, .annotation = "dict[int, Any]"},
    {.name = "subckt", .annotation = "Subckt"},
    {.name = "settings_keymap", .type = Type::Dict, .annotation = "dict[str, Any]"},
    {.name = "comments",
     .type = Type::Dict,
     .none_ok = true,
     .default_text = "None",
     .annotation = "dict[int, Any] | None"},
};

// "instance,port" of two texts.
Ref reference_of(Borrowed instance_text, Borrowed port_text) {
  PyObject* instance = instance_text.get();
  PyObject* port = port_text.get();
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
  explicit Items(Borrowed iterable) : iterable_(Ref::borrow(iterable.get())) {
    if (!PyTuple_CheckExact(iterable.get())) iterator_ = vl::check(PyObject_GetIter(iterable.get()));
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
  explicit Exposed(Ref ports) : ports_(std::move(ports)) {
    if (!PyTuple_CheckExact(ports_.get())) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ports_.get()); ++i) {
      if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(ports_.get(), i))) return;
    }
    set_ = vl::check(PySet_New(ports_.get()));
  }

  bool contains(Borrowed net) const {
    if (set_ && PyUnicode_CheckExact(net.get())) return vl::check(PySet_Contains(set_.get(), net.get())) == 1;
    return vl::check(PySequence_Contains(ports_.get(), net.get())) == 1;
  }

 private:
  Ref ports_;
  Ref set_;
};

Ref placement_of(Context& context, Borrowed comment) {
  Ref function = context.bindings[Name::parse_location_comment];
  if (!own_location_comment(function)) return call_foreign(function, {comment});
  check_argument("comment", comment, Type::Str);
  return location_placement(context, comment);
}

// The records of the IR by id: those of an IR the reader kept, or the values
// of an IR mapping.
struct Records {
  Ir* ir;
  PyObject* mapping;
  Ir::Child child(Borrowed id) const {
    if (ir != nullptr) return ir->child(id);
    return {vl::check(PyObject_GetItem(mapping, id.get())), nullptr};
  }
};

// A field of a record, or of the fields of one not made.
Ref field(const Ir::Child& child, Ref ConnFields::*member, PyObject* name) {
  if (child.fields != nullptr) return child.fields->*member;
  return vl::getattr(child.record, name);
}

Ref netlist_of(Context& context, Records records, Borrowed subckt, Borrowed keymap, Borrowed given_comments) {
  Ref comments = given_comments.get() == Py_None ? vl::check(PyDict_New()) : Ref::borrow(given_comments.get());
  Ref ports = vl::check(PyDict_New());
  Ref net_refs = vl::check(PyDict_New());  // internal net -> its reference, or a list of them
  Ref instances = vl::check(PyDict_New());
  Ref placements = vl::check(PyDict_New());
  const Exposed exposed(vl::getattr(subckt, VL_ID("ports")));
  Ref subckt_name = vl::getattr(subckt, VL_ID("component"));
  Ref get_ports = context.bindings[Name::get_ports];

  Ref children = vl::getattr(subckt, VL_ID("children_ids"));
  Items child_ids(children);
  while (Ref id = child_ids.next()) {
    const Ir::Child record = records.child(id);
    Ref component = field(record, &ConnFields::component, VL_ID("component"));
    Ref item_ports = vl::call(get_ports, {component});
    Ref name = field(record, &ConnFields::name, VL_ID("name"));
    if (vl::check(PyDict_Contains(instances.get(), name.get()))) {
      Ref message = vl::check(PyUnicode_FromFormat("Instance '%S' is defined more than once in subcircuit '%S'.",
                                                   name.get(), subckt_name.get()));
      raise_parse_error(context.module(), message);
    }
    Ref settings = field(record, &ConnFields::settings, VL_ID("settings"));
    Ref instance = vl::check(PyDict_New());
    vl::check(PyDict_SetItem(instance.get(), VL_ID("component"), component.get()));
    vl::check(PyDict_SetItem(instance.get(), VL_ID("settings"), patch_settings(context, settings, keymap).get()));
    vl::check(PyDict_SetItem(instances.get(), name.get(), instance.get()));

    if (Ref comment = vl::dict_get(comments, id)) {
      Ref placement = placement_of(context, comment);
      if (vl::truthy(placement)) vl::check(PyDict_SetItem(placements.get(), name.get(), placement.get()));
    }

    Ref nets = field(record, &ConnFields::ports, VL_ID("ports"));
    Items net_items(nets);
    Py_ssize_t i = 0;
    while (Ref net = net_items.next()) {
      Ref reference = reference_of(name, port_name(context, item_ports, i++));
      if (exposed.contains(net)) {
        // One exposed port can stand for one instance port only.
        if (Ref earlier = vl::dict_get(ports, net)) {
          Ref both = vl::check(PyList_New(0));
          vl::check(PyList_Append(both.get(), earlier.get()));
          vl::check(PyList_Append(both.get(), reference.get()));
          Ref message = vl::check(PyUnicode_FromFormat(
              "Exposed port '%S' of subcircuit '%S' is connected to more than one instance port: %R. This is "
              "currently not supported.",
              net.get(), subckt_name.get(), both.get()));
          raise_parse_error(context.module(), message);
        }
        vl::check(PyDict_SetItem(ports.get(), net.get(), reference.get()));
        continue;
      }
      // A net's only reference is held alone, its first two as a pair of
      // texts the collector need not follow, any more in a list.
      Ref earlier = vl::dict_get(net_refs, net);
      Ref joined;
      if (!earlier) {
        joined = std::move(reference);
      } else if (PyList_CheckExact(earlier.get())) {
        vl::check(PyList_Append(earlier.get(), reference.get()));
      } else if (PyTuple_CheckExact(earlier.get())) {
        joined = vl::check(PySequence_List(earlier.get()));
        vl::check(PyList_Append(joined.get(), reference.get()));
      } else {
        joined = vl::check(PyTuple_Pack(2, earlier.get(), reference.get()));
        PyObject_GC_UnTrack(joined.get());
      }
      if (joined) vl::check(PyDict_SetItem(net_refs.get(), net.get(), joined.get()));
    }
  }

  Ref connections = vl::check(PyDict_New());
  PyObject* net = nullptr;
  PyObject* refs = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(net_refs.get(), &pos, &net, &refs);) {
    if (PyTuple_CheckExact(refs)) {
      vl::check(PyDict_SetItem(connections.get(), PyTuple_GET_ITEM(refs, 0), PyTuple_GET_ITEM(refs, 1)));
    } else if (!PyList_CheckExact(refs)) {
      vl::check(PyDict_SetItem(ports.get(), net, refs));
    } else {
      Ref message = vl::check(PyUnicode_FromFormat(
          "Net '%S' is connected to more than two ports: %R. This is currently not supported.", net, refs));
      raise_parse_error(context.module(), message);
    }
  }

  Ref own_settings = vl::getattr(subckt, VL_ID("settings"));
  Ref settings = patch_settings(context, own_settings, keymap);
  Ref netlist = vl::check(PyDict_New());
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("instances"), instances.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("connections"), connections.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("ports"), ports.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("settings"), settings.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("placements"), placements.get()));
  return netlist;
}

Ref netlist_from_subckt(PyObject* module, const Args& args) {
  PyObject* ir = args[0];
  PyObject* subckt = args[1];
  PyObject* settings_keymap = args[2];
  PyObject* comments = args[3];
  Context context(module);
  return netlist_of(context, Records{nullptr, ir}, subckt, settings_keymap, comments);
}

constexpr vl::ModuleFunction subckt_def{"_netlist_from_subckt", nullptr, subckt_params, netlist_from_subckt,
                                        "dict[str, Any]"};

// Whether an IR entry is a subcircuit record, as isinstance() tells; the
// record of kept fields is made only when the test could see it.
bool is_subckt(Ir* ir, size_t i, Ir::Child& entry, Borrowed subckt_type) {
  if (entry.fields != nullptr) {
    if (PyType_CheckExact(subckt_type.get())) {
      return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(entry.fields->cls.get()),
                              reinterpret_cast<PyTypeObject*>(subckt_type.get()));
    }
    ir->mapping();
    entry = ir->at(i);
  }
  return vl::check(PyObject_IsInstance(entry.record.get(), subckt_type.get())) == 1;
}

// `_recursive_netlist_from_ir`: the netlists of the subcircuits of an IR the
// reader kept (`ir`) or of an IR mapping, normalised, renamed and reversed.
Ref netlists(Context& context, Ir* ir, PyObject* mapping, Borrowed keymap, Borrowed comments) {
  PyObject* module = context.module();
  Ref subckt_type = context.bindings[Name::Subckt];
  Ref nets = vl::check(PyDict_New());
  Ref values = ir == nullptr ? vl::check(PyDict_Values(mapping)) : Ref();
  const size_t count = ir == nullptr ? static_cast<size_t>(PyList_GET_SIZE(values.get())) : ir->size();
  for (size_t i = 0; i < count; ++i) {
    Ir::Child entry = ir == nullptr ? Ir::Child{Ref::borrow(PyList_GET_ITEM(values.get(), static_cast<Py_ssize_t>(i)))}
                                    : ir->at(i);
    if (!is_subckt(ir, i, entry, subckt_type)) continue;
    const Ref& record = entry.record;
    Ref children = vl::getattr(record, VL_ID("children_ids"));
    if (!vl::truthy(children)) continue;
    Ref function = context.bindings[Name::netlist_from_subckt];
    Ref netlist = vl::is_module_function<subckt_def>(function)
                      ? netlist_of(context, Records{ir, mapping}, record, keymap, comments)
                      : call_foreign(function, {ir ? ir->mapping() : mapping, record, keymap, comments});
    Ref name = vl::getattr(record, VL_ID("component"));
    vl::check(PyObject_SetItem(nets.get(), name.get(), netlist.get()));
  }

  Ref sax = vl::global(module, VL_ID("sax"));
  Ref normalised = vl::call_method(sax, VL_ID("netlist"), {nets});
  if (!PyDict_Check(normalised.get())) normalised = vl::call_method(normalised, VL_ID("model_dump"));
  call_global(module, "_patch_ports", {normalised});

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
  PyObject* ir = args[0];
  PyObject* settings_keymap = args[1];
  PyObject* comments = args[2];
  Context context(module);
  return netlists(context, nullptr, ir, settings_keymap, comments);
}

constexpr vl::ModuleFunction recursive_def{"_recursive_netlist_from_ir", nullptr, recursive_params,
                                           recursive_netlist_from_ir, "dict[str, Any]"};
}  // namespace

Ref netlists_of(Context& context, Ir& ir, Borrowed keymap) {
  return netlists(context, &ir, nullptr, keymap, ir.comments());
}

bool own_recursive_netlist(Borrowed function) { return vl::is_module_function<recursive_def>(function); }

void add_recursive_netlist_from_ir(PyObject* module) { vl::add_function<recursive_def>(module); }
void add_netlist_from_subckt(PyObject* module) { vl::add_function<subckt_def>(module); }

}  // namespace netreader
