// Netlist assembly: one netlist mapping per subcircuit from the intermediate
// records, normalised by the circuit library, with generic port names of
// subcircuit instances renamed and the placements put back.
#include "netreader/netreader.hpp"

#include <algorithm>
#include <cstring>

namespace netreader {

namespace {

// All three arguments are required dicts.
constexpr Param recursive_params[] = {
    {.name = "ir", .type = Type::Dict, .annotation = "dict[int, Any]"},
    {.name = "settings_keymap", .type = Type::Dict, .annotation = "dict[str, Any]"},
    {.name = "comments", .type = Type::Dict, .annotation = "dict[int, Any]"},
};
// subckt may be any object; comments may be None and defaults to None.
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

}  // namespace

// Exact texts are joined directly; anything else, a str subclass included, goes through format().
// For example, instance "mmi1" with port 2 gives "mmi1,2".
Ref reference_of_any(Borrowed instance, Borrowed port) {
  if (PyUnicode_CheckExact(instance.get()) && PyUnicode_CheckExact(port.get())) {
    return vl::check(PyUnicode_FromFormat("%U,%U", instance.get(), port.get()));
  }
  Ref shown_instance = vl::check(PyObject_Format(instance.get(), nullptr));
  Ref shown_port = vl::check(PyObject_Format(port.get(), nullptr));
  return vl::check(PyUnicode_FromFormat("%U,%U", shown_instance.get(), shown_port.get()));
}

namespace {

// The items of an iterable one by one: a tuple's directly, anything else
// through its iterator.
class Items {
 public:
  // A tuple is read by index; anything else gets its iterator here, so a non-iterable fails at
  // construction.
  explicit Items(Borrowed iterable) : iterable_(Ref::borrow(iterable.get())) {
    if (!PyTuple_CheckExact(iterable.get())) iterator_ = vl::check(PyObject_GetIter(iterable.get()));
  }
  // The next item, or an empty Ref at the end.
  Ref next() {
    if (!iterator_) {
      // Tuple items are returned as new references, and the end of the tuple is an empty Ref.
      if (at_ == PyTuple_GET_SIZE(iterable_.get())) return Ref();
      return Ref::borrow(PyTuple_GET_ITEM(iterable_.get(), at_++));
    }
    Ref item = Ref::steal(PyIter_Next(iterator_.get()));
    // An empty result with an error set means the iterator failed, and the error is raised;
    // without an error it is the end.
    if (!item && PyErr_Occurred()) vl::throw_error();
    return item;
  }

 private:
  Ref iterable_;
  Ref iterator_;
  // Position of the next tuple item; unused when iterating through iterator_.
  Py_ssize_t at_ = 0;
};

// Membership in the subcircuit's own ports: a set when they are all texts, so
// that each net costs one hash look-up (the tuple's own `in` otherwise).
class Exposed {
 public:
  // set_ is built only for an exact tuple whose items are all exact str. A list, a str subclass or
  // any other container leaves it empty.
  explicit Exposed(Ref ports) : ports_(std::move(ports)) {
    if (!PyTuple_CheckExact(ports_.get())) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ports_.get()); ++i) {
      if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(ports_.get(), i))) return;
    }
    set_ = vl::check(PySet_New(ports_.get()));
  }

  bool contains(Borrowed net) const {
    // A non-text net, or no set, falls back to `in` on the ports object. For texts the set gives
    // the same answer, because str hashing and equality agree.
    if (set_ && PyUnicode_CheckExact(net.get())) return vl::check(PySet_Contains(set_.get(), net.get())) == 1;
    return vl::check(PySequence_Contains(ports_.get(), net.get())) == 1;
  }

 private:
  Ref ports_;
  Ref set_;
};

Ref placement_of(Context& context, Borrowed comment) {
  // A replaced parse_location_comment binding is called as an ordinary Python function. The
  // module's own one is bypassed and its work done directly, after the same str check on the
  // argument.
  Ref function = context.bindings[Name::parse_location_comment];
  if (!own_location_comment(function)) return call_binding(function, {comment});
  check_argument("comment", comment, Type::Str);
  return location_placement(context, comment);
}

// Builds one subcircuit's netlist dict with one instance per child record. Each net becomes an
// exposed port, a connection between two instance ports, or, when a single instance port uses it,
// a port named after the net.
Ref netlist_of(Context& context, Ir& ir, Borrowed subckt, Borrowed keymap, Borrowed given_comments) {
  // Comments are keyed by child id; None is treated as no comments.
  Ref comments = given_comments.get() == Py_None ? vl::check(PyDict_New()) : Ref::borrow(given_comments.get());
  Ref ports = vl::check(PyDict_New());
  Ref net_refs = vl::check(PyDict_New());  // internal net -> its reference, or a list of them
  Ref instances = vl::check(PyDict_New());
  Ref placements = vl::check(PyDict_New());
  const Exposed exposed(vl::getattr(subckt, VL_ID("ports")));
  Ref subckt_name = vl::getattr(subckt, VL_ID("component"));

  Ref children = vl::getattr(subckt, VL_ID("children_ids"));
  Items child_ids(children);
  while (Ref id = child_ids.next()) {
    Ir::Item record = ir.child(id);
    Ref component = ir.field(record, &ConnFields::component, VL_ID("component"));
    // get_ports gives the component's ports, which port_name uses to name the port at each
    // position.
    Ref item_ports = vl::call(context.bindings[Name::get_ports], {component});
    Ref name = ir.field(record, &ConnFields::name, VL_ID("name"));
    // Instance names must be unique within the subcircuit; the check runs before this instance is
    // stored.
    if (vl::check(PyDict_Contains(instances.get(), name.get()))) {
      Ref message = vl::check(PyUnicode_FromFormat("Instance '%S' is defined more than once in subcircuit '%S'.",
                                                   name.get(), subckt_name.get()));
      raise_parse_error(context.module(), message);
    }
    Ref settings = ir.field(record, &ConnFields::settings, VL_ID("settings"));
    Ref instance = vl::check(PyDict_New());
    vl::check(PyDict_SetItem(instance.get(), VL_ID("component"), component.get()));
    vl::check(PyDict_SetItem(instance.get(), VL_ID("settings"), patch_settings(context, settings, keymap).get()));
    vl::check(PyDict_SetItem(instances.get(), name.get(), instance.get()));

    // A placement is kept only when the child has a comment and that comment yields a truthy
    // result.
    if (Ref comment = vl::dict_get(comments, id)) {
      Ref placement = placement_of(context, comment);
      if (vl::truthy(placement)) vl::check(PyDict_SetItem(placements.get(), name.get(), placement.get()));
    }

    Ref nets = ir.field(record, &ConnFields::ports, VL_ID("ports"));
    Items net_items(nets);
    Py_ssize_t i = 0;
    while (Ref net = net_items.next()) {
      // i counts positions in the record's net list, so the k-th net is joined to the component's
      // k-th port.
      Ref reference = reference_of(name, port_name(context, item_ports, i++));
      // For example, exposed net "in" used at "a,o1" and then at "b,o1" raises with both
      // references listed.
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
        // For example, net n first seen at "a,o1" and then at "b,o2" becomes ("a,o1", "b,o2"); a
        // third use turns it into a list.
        joined = vl::check(PyTuple_Pack(2, earlier.get(), reference.get()));
        PyObject_GC_UnTrack(joined.get());
      }
      if (joined) vl::check(PyDict_SetItem(net_refs.get(), net.get(), joined.get()));
    }
  }

  Ref connections = vl::check(PyDict_New());
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // The shape of each entry decides the net. A pair becomes one connection from the first
  // reference to the second, a single reference becomes a port named after the net, and a list is
  // an error.
  for (Py_ssize_t pos = 0; PyDict_Next(net_refs.get(), &pos, &key, &value);) {
    // A net is any object the records hold: storing it or showing it may run its code.
    Ref net = Ref::borrow(key);
    Ref refs = Ref::borrow(value);
    if (PyTuple_CheckExact(refs.get())) {
      vl::check(PyDict_SetItem(connections.get(), PyTuple_GET_ITEM(refs.get(), 0), PyTuple_GET_ITEM(refs.get(), 1)));
    } else if (!PyList_CheckExact(refs.get())) {
      // For example, net "x" used only at "a,o1" gives ports["x"] = "a,o1".
      vl::check(PyDict_SetItem(ports.get(), net.get(), refs.get()));
    } else {
      Ref message = vl::check(PyUnicode_FromFormat(
          "Net '%S' is connected to more than two ports: %R. This is currently not supported.", net.get(), refs.get()));
      raise_parse_error(context.module(), message);
    }
  }

  Ref own_settings = vl::getattr(subckt, VL_ID("settings"));
  // The subcircuit's own settings pass through the same keymap patching as each instance's
  // settings.
  Ref settings = patch_settings(context, own_settings, keymap);
  Ref netlist = vl::check(PyDict_New());
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("instances"), instances.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("connections"), connections.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("ports"), ports.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("settings"), settings.get()));
  vl::check(PyDict_SetItem(netlist.get(), VL_ID("placements"), placements.get()));
  return netlist;
}

// Python entry point: builds a fresh Context and an IR view of the given mapping on each call.
Ref netlist_from_subckt(PyObject* module, const Args& args) {
  PyObject* ir = args[0];
  PyObject* subckt = args[1];
  PyObject* settings_keymap = args[2];
  PyObject* comments = args[3];
  Context context(module);
  Ir records = Ir::of_mapping(ir);
  return netlist_of(context, records, subckt, settings_keymap, comments);
}

// The fifth field is the return annotation.
constexpr vl::ModuleFunction subckt_def{"_netlist_from_subckt", nullptr, subckt_params, netlist_from_subckt,
                                        "dict[str, Any]"};

// Whether an IR entry is a subcircuit record, as isinstance() tells; a
// record kept as its fields is made only when the test could see it.
bool is_subckt(Ir& ir, Ir::Item& entry, Borrowed subckt_type) {
  // The shortcut answers false without building the record, but only when isinstance cannot be
  // customised. That holds when subckt_type's metaclass is exactly type (so no __instancecheck__),
  // the Conn record class is unchanged, and that class is not a subclass of subckt_type. Every
  // other case builds the record and calls isinstance.
  if (entry.kept != Ir::Item::kNone && Py_IS_TYPE(subckt_type.get(), &PyType_Type) &&
      record_class_unchanged(Record::Conn) &&
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(own_class(Record::Conn)),
                        reinterpret_cast<PyTypeObject*>(subckt_type.get()))) {
    return false;
  }
  return vl::check(PyObject_IsInstance(ir.record(entry).get(), subckt_type.get())) == 1;
}

// `_recursive_netlist_from_ir`: the netlists of the subcircuits of an IR,
// normalised, renamed and reversed.
Ref netlists(Context& context, Ir& ir, Borrowed keymap, Borrowed comments) {
  // Collects the subcircuit records and assembles a netlist for each one that has children. All
  // are normalised through sax.netlist and _patch_ports, each netlist's placements are put back,
  // and the result is returned in reverse key order.
  PyObject* module = context.module();
  // Every subcircuit record is collected before any netlist is made.
  std::vector<Ref> subckts;
  if (ir.made()) {
    // Once the mapping has been made, its values are the records; otherwise entries are read by
    // position from the stored fields.
    Ref values = vl::check(PyObject_GetIter(vl::call_method(ir.mapping(), VL_ID("values")).get()));
    while (Ref value = Ref::steal(PyIter_Next(values.get()))) {
      Ir::Item entry{value};
      if (is_subckt(ir, entry, context.bindings[Name::Subckt])) subckts.push_back(value);
    }
    if (PyErr_Occurred()) vl::throw_error();
  } else {
    for (size_t i = 0; i < ir.size(); ++i) {
      Ir::Item entry = ir.at(i);
      if (is_subckt(ir, entry, context.bindings[Name::Subckt])) subckts.push_back(ir.record(entry));
    }
  }

  Ref nets = vl::check(PyDict_New());
  for (const Ref& record : subckts) {
    // A subcircuit whose children_ids is empty or falsy gets no netlist.
    if (!vl::truthy(vl::getattr(record, VL_ID("children_ids")))) continue;
    Ref function = context.bindings[Name::netlist_from_subckt];
    // While the binding is still the module's own function, the work is done directly. A
    // replacement binding is called from Python with the IR mapping, the record, the keymap and
    // the comments.
    Ref netlist = vl::is_module_function<subckt_def>(function)
                      ? netlist_of(context, ir, record, keymap, comments)
                      : vl::call(function, {ir.mapping(), record, keymap, comments});
    Ref name = vl::getattr(record, VL_ID("component"));
    // Keyed by component name, so a later subcircuit with the same name replaces the earlier
    // netlist.
    vl::check(PyObject_SetItem(nets.get(), name.get(), netlist.get()));
  }

  Ref sax = vl::global(module, VL_ID("sax"));
  Ref normalised = vl::call_method(sax, VL_ID("netlist"), {nets});
  // Any non-dict result is converted with its model_dump method.
  if (vl::check(PyObject_IsInstance(normalised.get(), reinterpret_cast<PyObject*>(&PyDict_Type))) == 0) {
    normalised = vl::call_method(normalised, VL_ID("model_dump"));
  }
  // _patch_ports is called only for its effect on `normalised`; its return value is not used.
  call_global(module, "_patch_ports", {normalised});

  Ref keys = vl::check(PySequence_List(normalised.get()));
  // Every normalised key must exist in `nets`, or the lookup raises. The assembled placements
  // replace those of the normalised entry.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    Ref key = list_item(keys, i);
    Ref assembled = vl::check(PyObject_GetItem(nets.get(), key.get()));
    Ref placements = vl::check(PyObject_GetItem(assembled.get(), VL_ID("placements")));
    Ref target = vl::check(PyObject_GetItem(normalised.get(), key.get()));
    vl::check(PyObject_SetItem(target.get(), VL_ID("placements"), placements.get()));
  }
  Ref result = vl::check(PyDict_New());
  // Keys are copied last to first, so normalised order A, B, C yields C, B, A.
  for (Py_ssize_t i = PyList_GET_SIZE(keys.get()) - 1; i >= 0; --i) {
    Ref key = list_item(keys, i);
    Ref value = vl::check(PyObject_GetItem(normalised.get(), key.get()));
    vl::check(PyDict_SetItem(result.get(), key.get(), value.get()));
  }
  return result;
}

Ref recursive_netlist_from_ir(PyObject* module, const Args& args) {
  PyObject* ir = args[0];
  PyObject* settings_keymap = args[1];
  PyObject* comments = args[2];
  Context context(module);
  Ir records = Ir::of_mapping(ir);
  return netlists(context, records, settings_keymap, comments);
}

constexpr vl::ModuleFunction recursive_def{"_recursive_netlist_from_ir", nullptr, recursive_params,
                                           recursive_netlist_from_ir, "dict[str, Any]"};
}  // namespace

// The same assembly, using the comments carried by the IR itself.
Ref netlists_of(Context& context, Ir& ir, Borrowed keymap) { return netlists(context, ir, keymap, ir.comments()); }

// True only while `function` is this module's own _recursive_netlist_from_ir.
bool own_recursive_netlist(Borrowed function) { return vl::is_module_function<recursive_def>(function); }

void add_recursive_netlist_from_ir(PyObject* module) { vl::add_function<recursive_def>(module); }
void add_netlist_from_subckt(PyObject* module) { vl::add_function<subckt_def>(module); }

}  // namespace netreader
