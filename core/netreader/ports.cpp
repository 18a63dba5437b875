// Port names: the port tuple of a component (built-in primitives, the active
// PDK's models, then its cells), the name at one position, and the renaming
// of generic port names on instances of subcircuits of the same text.
#include "netreader/netreader.hpp"

#include <string>
#include <unordered_map>

namespace netreader {

namespace {

constexpr Param component_params[] = {{.name = "component", .type = Type::Str, .annotation = "str"}};
constexpr Param sort_params[] = {{.name = "ports", .annotation = "Sequence[str]"}};
constexpr Param port_params[] = {{.name = "ports", .type = Type::Tuple, .annotation = "tuple[str, ...]"},
                                 {.name = "i", .annotation = "int"}};
constexpr Param patch_ports_params[] = {{.name = "netlist", .type = Type::Dict, .annotation = "dict[str, Any]"}};

Ref text_tuple(std::initializer_list<const char*> names) {
  Ref tuple = vl::check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* name : names) PyTuple_SET_ITEM(tuple.get(), i++, vl::str(name).release());
  return tuple;
}

bool equals(PyObject* text, const char* ascii) {
  return PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

// mapping.get(name, None), retried without a leading "wg_".
Ref lookup(Borrowed mapping, PyObject* component) {
  Ref found = vl::call_method(mapping, VL_ID("get"), {component, Py_None});
  if (!found.is_none()) return found;
  if (PyUnicode_Tailmatch(component, VL_ID("wg_"), 0, PY_SSIZE_T_MAX, -1) == 1) {
    Ref rest = vl::check(PyUnicode_Substring(component, 3, PyUnicode_GetLength(component)));
    found = vl::call_method(mapping, VL_ID("get"), {rest, Py_None});
  }
  return found;
}

Ref active_pdk(PyObject* module) { return vl::call_method(vl::global(module, VL_ID("vln_pdk")), VL_ID("get_pdk")); }

Ref get_ports_from_model(PyObject* module, const Args& args) {
  PyObject* component = args[0];
  Ref pdk = active_pdk(module);
  Ref models = vl::getattr(pdk, VL_ID("models"));
  Ref model = lookup(models, component);
  if (model.is_none()) return vl::check(PyTuple_New(0));
  Ref result = vl::call(model);
  Ref names = vl::call_method(vl::global(module, VL_ID("sax")), VL_ID("get_ports"), {result});
  return call_global(module, "_sort_ports", {names});
}

Ref get_ports_from_component(PyObject* module, const Args& args) {
  PyObject* component = args[0];
  Ref pdk = active_pdk(module);
  Ref cells = vl::getattr(pdk, VL_ID("cells"));
  Ref cell = lookup(cells, component);
  if (cell.is_none()) return vl::check(PyTuple_New(0));
  Ref built;
  // A cell that cannot be built with its defaults has no ports to offer.
  if (Ref failure = vl::capture_exception([&] { built = vl::call(cell); })) return vl::check(PyTuple_New(0));
  Ref ports = vl::getattr(built, VL_ID("ports"));
  Ref names = vl::check(PyList_New(0));
  Ref iterator = vl::check(PyObject_GetIter(ports.get()));
  while (Ref port = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::getattr(port, VL_ID("name"));
    const bool empty = name.is_none() || !vl::truthy(name);
    vl::check(PyList_Append(names.get(), empty ? VL_ID("") : name.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return call_global(module, "_sort_ports", {names});
}

Ref get_ports(PyObject* module, const Args& args) {
  PyObject* component = args[0];
  for (const char* source : {"vcvs", "vccs", "ccvs", "cccs"}) {
    if (equals(component, source)) return text_tuple({"minus", "plus", "out", "gnd_"});
  }
  if (equals(component, "resistor") || equals(component, "capacitor")) return text_tuple({"minus", "plus"});
  Ref from_model = call_global(module, "_get_ports_from_model", {component});
  if (vl::truthy(from_model)) return from_model;
  return call_global(module, "_get_ports_from_component", {component});
}

bool starts(PyObject* name, const char* prefix) {
  return vl::truthy(vl::call_method(name, VL_ID("startswith"), {vl::str(prefix)}));
}

void extend(Borrowed list, Borrowed iterable) {
  Ref items = vl::check(PySequence_List(iterable.get()));
  const Py_ssize_t end = PyList_GET_SIZE(list.get());
  vl::check(PyList_SetSlice(list.get(), end, end, items.get()));
}

Ref sort_ports(PyObject* module, const Args& args) {
  PyObject* ports = args[0];
  Ref natsorted = vl::global(module, VL_ID("natsorted"));
  Ref names = vl::check(PySequence_List(ports));
  auto group = [&](auto keep, const Ref& source) {
    Ref chosen = vl::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source.get()); ++i) {
      PyObject* name = PyList_GET_ITEM(source.get(), i);
      if (keep(name)) vl::check(PyList_Append(chosen.get(), name));
    }
    return chosen;
  };
  Ref o_ports = vl::call(natsorted, {group([](PyObject* n) { return starts(n, "o") && !starts(n, "out"); }, names)});
  Ref e_ports = vl::call(natsorted, {group([](PyObject* n) { return starts(n, "e"); }, names)});
  Ref oe_ports = vl::check(PyList_New(0));
  extend(oe_ports, o_ports);
  extend(oe_ports, e_ports);
  Ref rest = group([&](PyObject* n) { return vl::check(PySequence_Contains(oe_ports.get(), n)) == 0; }, names);
  Ref input_ports = vl::call(natsorted, {group([](PyObject* n) { return starts(n, "in"); }, rest)});
  Ref output_ports = vl::call(natsorted, {group([](PyObject* n) { return !starts(n, "in"); }, rest)});
  Ref result = vl::check(PyList_New(0));
  for (const Ref* part : {&input_ports, &output_ports, &o_ports, &e_ports}) extend(result, *part);
  return vl::check(PyList_AsTuple(result.get()));
}

// "o<k>", the name of a port no name is known for.
Ref generic_port(Context& context, Py_ssize_t k) { return context.texts.get("o" + std::to_string(k)); }

Ref get_port(PyObject*, const Args& args) {
  PyObject* ports = args[0];
  PyObject* i = args[1];
  Ref index;
  if (PyLong_CheckExact(i)) {
    index = Ref::borrow(i);
  } else if (PyNumber_Check(i) && !PyComplex_Check(i)) {
    index = vl::check(PyNumber_Long(i));
  } else {
    vl::raise_argument_type("i", "int", i);
  }
  Ref port;
  if (Ref failure = vl::capture_exception([&] { port = vl::check(PyObject_GetItem(ports, index.get())); })) {
    if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_IndexError)) vl::reraise(failure);
    Ref one = vl::check(PyLong_FromLong(1));
    Ref position = vl::check(PyNumber_Add(index.get(), one.get()));
    return vl::check(PyUnicode_FromFormat("o%S", position.get()));
  }
  return port;
}

// ---------------------------------------------------------------------------
// _patch_ports

Ref item(PyObject* mapping, PyObject* key) { return vl::check(PyObject_GetItem(mapping, key)); }

// The two parts of an "instance,port" reference: views of an exact str, or
// whatever its own split gives.
struct Parts {
  Ref reference;
  Utf8 text;
  string_view instance;
  string_view port;
  Ref instance_object;
  Ref port_object;
  bool views() const { return !instance_object; }
};

Parts split_reference(Borrowed reference) {
  Parts parts;
  parts.reference = Ref::borrow(reference.get());
  if (PyUnicode_CheckExact(reference.get())) {
    parts.text = Utf8(reference);
    const string_view text = parts.text.view();
    const size_t comma = text.find(',');
    if (comma == string_view::npos) raise_need_more(1);
    if (text.find(',', comma + 1) != string_view::npos) raise_too_many(2);
    parts.instance = text.substr(0, comma);
    parts.port = text.substr(comma + 1);
    return parts;
  }
  Ref split = PyUnicode_Check(reference.get()) ? vl::check(PyUnicode_Split(reference.get(), VL_ID(","), -1))
                                               : vl::call_method(reference, VL_ID("split"), {VL_ID(",")});
  auto pair = unpack(split, 2);
  parts.instance_object = pair[0];
  parts.port_object = pair[1];
  return parts;
}

// Renames the generic ports in the references of one netlist. References
// are looked up the way the renaming is defined (instance entry, its
// component, that subcircuit's generic names); when the instances are plain
// dicts of texts, the instances of subcircuits are found once, and every
// other reference is seen to stay as it is without any look-up.
class Renamer {
 public:
  Renamer(Context& context, PyObject* net, Borrowed port_mapping, bool plain_mapping)
      : context_(context), net_(net), port_mapping_(port_mapping.get()), plain_mapping_(plain_mapping) {}

  // Whether no reference of this netlist can change: plain dicts of texts
  // and no instance of a subcircuit. Read where a rewrite first would.
  bool keeps_every_reference() {
    if (!instances_) prepare();
    return plain_ && subcircuit_instances_.empty();
  }

  Ref rewrite(const Parts& parts) {
    if (!instances_) prepare();
    if (plain_ && parts.views()) return rewrite_plain(parts);
    Ref instance = parts.views() ? str_of(parts.instance) : parts.instance_object;
    Ref port = parts.views() ? str_of(parts.port) : parts.port_object;
    Ref empty = vl::check(PyDict_New());
    Ref entry = vl::call_method(instances_, VL_ID("get"), {instance, empty});
    Ref component = vl::call_method(entry, VL_ID("get"), {VL_ID("component"), VL_ID("")});
    Ref generic = vl::call_method(port_mapping_, VL_ID("get"), {component, empty});
    Ref renamed = vl::call_method(generic, VL_ID("get"), {port, port});
    return vl::check(PyUnicode_FromFormat("%S,%S", instance.get(), renamed.get()));
  }

 private:
  // Read where the renaming first needs the instances, as its definition does.
  void prepare() {
    instances_ = item(net_, VL_ID("instances"));
    plain_ = plain_mapping_ && PyDict_CheckExact(net_) && PyDict_CheckExact(instances_.get());
    PyObject* name = nullptr;
    PyObject* entry = nullptr;
    for (Py_ssize_t pos = 0; plain_ && PyDict_Next(instances_.get(), &pos, &name, &entry);) {
      plain_ = PyUnicode_CheckExact(name) && PyDict_CheckExact(entry);
      if (!plain_) break;
      Ref component = vl::dict_get(entry, VL_ID("component"));
      if (!component) component = Ref::borrow(VL_ID(""));
      plain_ = PyUnicode_CheckExact(component.get());
      if (!plain_) break;
      if (Ref generic = vl::dict_get(port_mapping_, component)) {
        names_.emplace_back(name);
        subcircuit_instances_.emplace(names_.back().view(), generic.get());
      }
    }
    // A reference to an instance that is not listed has the empty text as
    // its component; only a subcircuit of that name would rename its ports.
    if (plain_ && vl::dict_get(port_mapping_, VL_ID(""))) plain_ = false;
  }

  Ref rewrite_plain(const Parts& parts) {
    PyObject* generic = nullptr;
    if (auto found = subcircuit_instances_.find(parts.instance); found != subcircuit_instances_.end()) {
      generic = found->second;
    }
    if (generic == nullptr) return parts.reference;
    Ref port = context_.texts.get(parts.port);
    Ref renamed = vl::dict_get(generic, port);
    if (!renamed) return parts.reference;
    Ref instance = str_of(parts.instance);
    return vl::check(PyUnicode_FromFormat("%S,%S", instance.get(), renamed.get()));
  }

  Context& context_;
  PyObject* net_;
  PyObject* port_mapping_;
  bool plain_mapping_;
  Ref instances_;
  bool plain_ = false;
  std::vector<Utf8> names_;
  std::unordered_map<string_view, PyObject*> subcircuit_instances_;
};

// Whether every reference of `mapping` (its values, and its keys when asked)
// is an exact str that splits into exactly two parts.
bool plain_references(PyObject* mapping, bool keys_too) {
  if (!PyDict_CheckExact(mapping)) return false;
  auto splits_in_two = [](PyObject* reference) {
    if (!PyUnicode_CheckExact(reference)) return false;
    const Utf8 utf8(reference);
    const string_view text = utf8.view();
    const size_t comma = text.find(',');
    return comma != string_view::npos && text.find(',', comma + 1) == string_view::npos;
  };
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(mapping, &pos, &key, &value);) {
    if ((keys_too && !splits_in_two(key)) || !splits_in_two(value)) return false;
  }
  return true;
}

// The rewritten copy of a non-empty mapping of references when none of them
// changes (the same entries in the same order); empty otherwise.
Ref unchanged_copy(Renamer& renamer, Borrowed mapping, bool keys_too) {
  if (!plain_references(mapping.get(), keys_too) || PyDict_GET_SIZE(mapping.get()) == 0) return Ref();
  if (!renamer.keeps_every_reference()) return Ref();
  return vl::check(PyDict_Copy(mapping.get()));
}

Ref patch_ports(PyObject* module, const Args& args) {
  PyObject* netlist = args[0];
  Context context(module);

  // Generic name "o<k>" of each subcircuit to its k-th exposed port.
  Ref port_mapping = vl::check(PyDict_New());
  bool plain_mapping = true;  // keyed by texts only
  Ref entries = vl::check(PyDict_Items(netlist));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.get(), i);
    Ref ports = item(PyTuple_GET_ITEM(entry, 1), VL_ID("ports"));
    Ref generic = vl::check(PyDict_New());
    Ref iterator = vl::check(PyObject_GetIter(ports.get()));
    Py_ssize_t k = 0;
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
      vl::check(PyDict_SetItem(generic.get(), generic_port(context, ++k).get(), name.get()));
    }
    if (PyErr_Occurred()) vl::throw_error();
    plain_mapping = plain_mapping && PyUnicode_CheckExact(PyTuple_GET_ITEM(entry, 0));
    vl::check(PyDict_SetItem(port_mapping.get(), PyTuple_GET_ITEM(entry, 0), generic.get()));
  }

  Ref nets = vl::check(PyDict_Values(netlist));
  for (Py_ssize_t n = 0; n < PyList_GET_SIZE(nets.get()); ++n) {
    PyObject* net = PyList_GET_ITEM(nets.get(), n);
    Renamer renamer(context, net, port_mapping, plain_mapping);
    Ref old_connections = item(net, VL_ID("connections"));
    Ref connections = unchanged_copy(renamer, old_connections, true);
    Ref pairs = connections ? vl::check(PyList_New(0))
                            : vl::check(PySequence_List(vl::call_method(old_connections, VL_ID("items")).get()));
    if (!connections) connections = vl::check(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      auto pair = unpack(PyList_GET_ITEM(pairs.get(), i), 2);
      // Both references are split before either is rewritten.
      Parts left_parts = split_reference(pair[0]);
      Parts right_parts = split_reference(pair[1]);
      Ref left = renamer.rewrite(left_parts);
      Ref right = renamer.rewrite(right_parts);
      vl::check(PyDict_SetItem(connections.get(), left.get(), right.get()));
    }
    Ref old_ports = item(net, VL_ID("ports"));
    Ref ports = unchanged_copy(renamer, old_ports, false);
    Ref port_pairs = ports ? vl::check(PyList_New(0))
                           : vl::check(PySequence_List(vl::call_method(old_ports, VL_ID("items")).get()));
    if (!ports) ports = vl::check(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(port_pairs.get()); ++i) {
      auto pair = unpack(PyList_GET_ITEM(port_pairs.get(), i), 2);
      Ref reference = renamer.rewrite(split_reference(pair[1]));
      vl::check(PyDict_SetItem(ports.get(), pair[0].get(), reference.get()));
    }
    vl::check(PyObject_SetItem(net, VL_ID("connections"), connections.get()));
    vl::check(PyObject_SetItem(net, VL_ID("ports"), ports.get()));
  }
  return Ref::none();
}

constexpr const char* kPorts = "tuple[str, ...]";
constexpr vl::ModuleFunction model_def{"_get_ports_from_model", nullptr, component_params, get_ports_from_model,
                                       kPorts};
constexpr vl::ModuleFunction cell_def{"_get_ports_from_component", nullptr, component_params,
                                      get_ports_from_component, kPorts};
constexpr vl::ModuleFunction ports_def{"_get_ports", nullptr, component_params, get_ports, kPorts};
constexpr vl::ModuleFunction sort_def{"_sort_ports", nullptr, sort_params, sort_ports, kPorts};
constexpr vl::ModuleFunction port_def{"_get_port", nullptr, port_params, get_port, "str"};
constexpr vl::ModuleFunction patch_ports_def{"_patch_ports", nullptr, patch_ports_params, patch_ports, "None"};

}  // namespace

Ref port_name(Context& context, Borrowed ports, Py_ssize_t i) {
  Ref function = context.bindings[Name::get_port];
  if (!vl::is_module_function<port_def>(function)) {
    Ref index = vl::check(PyLong_FromSsize_t(i));
    return call_foreign(function, {ports, index});
  }
  check_argument("ports", ports, Type::Tuple);
  if (i < PyTuple_GET_SIZE(ports.get())) return Ref::borrow(PyTuple_GET_ITEM(ports.get(), i));
  return generic_port(context, i + 1);
}

void add_get_ports_from_model(PyObject* module) { vl::add_function<model_def>(module); }
void add_get_ports_from_component(PyObject* module) { vl::add_function<cell_def>(module); }
void add_get_ports(PyObject* module) {
  vl::add_function<ports_def>(module);
  // The port memo: functools.lru_cache (128 entries) around the C++ function.
  Ref lru_cache = vl::global(module, VL_ID("lru_cache"));
  Ref function = vl::global(module, VL_ID("_get_ports"));
  vl::set_global(module, "_get_ports", vl::call(lru_cache, {function}));
}
void add_sort_ports(PyObject* module) { vl::add_function<sort_def>(module); }
void add_get_port(PyObject* module) { vl::add_function<port_def>(module); }
void add_patch_ports(PyObject* module) { vl::add_function<patch_ports_def>(module); }

}  // namespace netreader
