// Port names: the port tuple of a component (built-in primitives, the active
// PDK's models, then its cells), the name at one position, and the renaming
// of generic port names on instances of subcircuits of the same text.
#include "netreader/netreader.hpp"

#include <string>
#include <unordered_map>

namespace netreader {

namespace {

constexpr Param component_params[] = {{"component", Kind::Positional, Type::Str}};
constexpr Param sort_params[] = {{"ports"}};
constexpr Param port_params[] = {{"ports", Kind::Positional, Type::Tuple}, {"i"}};
constexpr Param patch_ports_params[] = {{"netlist", Kind::Positional, Type::Dict}};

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
Ref lookup(PyObject* mapping, PyObject* component) {
  Ref found = vl::call_method(mapping, VL_ID("get"), {component, Py_None});
  if (!found.is_none()) return found;
  if (PyUnicode_Tailmatch(component, VL_ID("wg_"), 0, PY_SSIZE_T_MAX, -1) == 1) {
    Ref rest = vl::check(PyUnicode_Substring(component, 3, PyUnicode_GetLength(component)));
    found = vl::call_method(mapping, VL_ID("get"), {rest.get(), Py_None});
  }
  return found;
}

Ref active_pdk(PyObject* module) {
  return vl::call_method(vl::global(module, VL_ID("vln_pdk")).get(), VL_ID("get_pdk"));
}

Ref get_ports_from_model(PyObject* module, const Args& args) {
  Ref pdk = active_pdk(module);
  Ref models = vl::getattr(pdk.get(), VL_ID("models"));
  Ref model = lookup(models.get(), args[0]);
  if (model.is_none()) return vl::check(PyTuple_New(0));
  Ref result = vl::call(model.get());
  Ref names = vl::call_method(vl::global(module, VL_ID("sax")).get(), VL_ID("get_ports"), {result.get()});
  return call_global(module, "_sort_ports", {names.get()});
}

Ref get_ports_from_component(PyObject* module, const Args& args) {
  Ref pdk = active_pdk(module);
  Ref cells = vl::getattr(pdk.get(), VL_ID("cells"));
  Ref cell = lookup(cells.get(), args[0]);
  if (cell.is_none()) return vl::check(PyTuple_New(0));
  Ref component;
  // A cell that cannot be built with its defaults has no ports to offer.
  if (Ref failure = vl::capture_exception([&] { component = vl::call(cell.get()); })) {
    return vl::check(PyTuple_New(0));
  }
  Ref ports = vl::getattr(component.get(), VL_ID("ports"));
  Ref names = vl::check(PyList_New(0));
  Ref iterator = vl::check(PyObject_GetIter(ports.get()));
  while (Ref port = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::getattr(port.get(), VL_ID("name"));
    const bool empty = name.is_none() || !vl::check(PyObject_IsTrue(name.get()));
    vl::check(PyList_Append(names.get(), empty ? VL_ID("") : name.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return call_global(module, "_sort_ports", {names.get()});
}

Ref get_ports(PyObject* module, const Args& args) {
  PyObject* component = args[0];
  for (const char* source : {"vcvs", "vccs", "ccvs", "cccs"}) {
    if (equals(component, source)) return text_tuple({"minus", "plus", "out", "gnd_"});
  }
  if (equals(component, "resistor") || equals(component, "capacitor")) return text_tuple({"minus", "plus"});
  Ref from_model = call_global(module, "_get_ports_from_model", {component});
  if (vl::check(PyObject_IsTrue(from_model.get()))) return from_model;
  return call_global(module, "_get_ports_from_component", {component});
}

bool starts(PyObject* name, const char* prefix) {
  Ref result = vl::call_method(name, VL_ID("startswith"), {vl::str(prefix).get()});
  return vl::check(PyObject_IsTrue(result.get())) == 1;
}

void extend(PyObject* list, PyObject* iterable) {
  Ref items = vl::check(PySequence_List(iterable));
  vl::check(PyList_SetSlice(list, PyList_GET_SIZE(list), PyList_GET_SIZE(list), items.get()));
}

Ref sort_ports(PyObject* module, const Args& args) {
  PyObject* ports = args[0];
  Ref natsorted = vl::global(module, VL_ID("natsorted"));
  Ref names = vl::check(PySequence_List(ports));
  auto group = [&](auto keep, PyObject* source) {
    Ref chosen = vl::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source); ++i) {
      PyObject* name = PyList_GET_ITEM(source, i);
      if (keep(name)) vl::check(PyList_Append(chosen.get(), name));
    }
    return chosen;
  };
  Ref o_ports = vl::call(natsorted.get(),
                         {group([](PyObject* n) { return starts(n, "o") && !starts(n, "out"); }, names.get()).get()});
  Ref e_ports = vl::call(natsorted.get(), {group([](PyObject* n) { return starts(n, "e"); }, names.get()).get()});
  Ref oe_ports = vl::check(PyList_New(0));
  extend(oe_ports.get(), o_ports.get());
  extend(oe_ports.get(), e_ports.get());
  Ref rest = group([&](PyObject* n) { return vl::check(PySequence_Contains(oe_ports.get(), n)) == 0; }, names.get());
  Ref input_ports = vl::call(natsorted.get(), {group([](PyObject* n) { return starts(n, "in"); }, rest.get()).get()});
  Ref output_ports = vl::call(natsorted.get(), {group([](PyObject* n) { return !starts(n, "in"); }, rest.get()).get()});
  Ref result = vl::check(PyList_New(0));
  for (PyObject* part : {input_ports.get(), output_ports.get(), o_ports.get(), e_ports.get()}) extend(result.get(), part);
  return vl::check(PyList_AsTuple(result.get()));
}

// "o<k>", the name of a port no name is known for.
Ref generic_port(Context& context, Py_ssize_t k) { return context.texts.get("o" + std::to_string(k)); }

Ref get_port(PyObject*, const Args& args) {
  PyObject* ports = args[0];
  Ref index;
  if (PyLong_CheckExact(args[1])) {
    index = Ref::borrow(args[1]);
  } else if (PyNumber_Check(args[1]) && !PyComplex_Check(args[1])) {
    index = vl::check(PyNumber_Long(args[1]));
  } else {
    vl::raise_argument_type("i", "int", args[1]);
  }
  Ref port;
  if (Ref failure = vl::capture_exception([&] { port = vl::check(PyObject_GetItem(ports, index.get())); })) {
    if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_IndexError)) vl::reraise(failure.get());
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

Parts split_reference(PyObject* reference) {
  Parts parts;
  parts.reference = Ref::borrow(reference);
  if (PyUnicode_CheckExact(reference)) {
    parts.text = Utf8(reference);
    const string_view text = parts.text.view();
    const size_t comma = text.find(',');
    if (comma == string_view::npos) raise_need_more(1);
    if (text.find(',', comma + 1) != string_view::npos) raise_too_many(2);
    parts.instance = text.substr(0, comma);
    parts.port = text.substr(comma + 1);
    return parts;
  }
  Ref split = PyUnicode_Check(reference) ? vl::check(PyUnicode_Split(reference, VL_ID(","), -1))
                                         : vl::call_method(reference, VL_ID("split"), {VL_ID(",")});
  auto pair = unpack(split.get(), 2);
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
  Renamer(Context& context, PyObject* net, PyObject* port_mapping, bool plain_mapping)
      : context_(context), net_(net), port_mapping_(port_mapping), plain_mapping_(plain_mapping) {}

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
    Ref entry = vl::call_method(instances_.get(), VL_ID("get"), {instance.get(), empty.get()});
    Ref component = vl::call_method(entry.get(), VL_ID("get"), {VL_ID("component"), VL_ID("")});
    Ref generic = vl::call_method(port_mapping_, VL_ID("get"), {component.get(), empty.get()});
    Ref renamed = vl::call_method(generic.get(), VL_ID("get"), {port.get(), port.get()});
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
      if (Ref generic = vl::dict_get(port_mapping_, component.get())) {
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
    Ref renamed = vl::dict_get(generic, port.get());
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
Ref unchanged_copy(Renamer& renamer, PyObject* mapping, bool keys_too) {
  if (!plain_references(mapping, keys_too) || PyDict_GET_SIZE(mapping) == 0) return Ref();
  if (!renamer.keeps_every_reference()) return Ref();
  return vl::check(PyDict_Copy(mapping));
}

Ref patch_ports(PyObject* module, const Args& args) {
  Context context(module);
  PyObject* netlist = args[0];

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
    Renamer renamer(context, net, port_mapping.get(), plain_mapping);
    Ref old_connections = item(net, VL_ID("connections"));
    Ref connections = unchanged_copy(renamer, old_connections.get(), true);
    Ref pairs = connections ? vl::check(PyList_New(0))
                            : vl::check(PySequence_List(vl::call_method(old_connections.get(), VL_ID("items")).get()));
    if (!connections) connections = vl::check(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      auto pair = unpack(PyList_GET_ITEM(pairs.get(), i), 2);
      // Both references are split before either is rewritten.
      Parts left_parts = split_reference(pair[0].get());
      Parts right_parts = split_reference(pair[1].get());
      Ref left = renamer.rewrite(left_parts);
      Ref right = renamer.rewrite(right_parts);
      vl::check(PyDict_SetItem(connections.get(), left.get(), right.get()));
    }
    Ref old_ports = item(net, VL_ID("ports"));
    Ref ports = unchanged_copy(renamer, old_ports.get(), false);
    Ref port_pairs = ports ? vl::check(PyList_New(0))
                           : vl::check(PySequence_List(vl::call_method(old_ports.get(), VL_ID("items")).get()));
    if (!ports) ports = vl::check(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(port_pairs.get()); ++i) {
      auto pair = unpack(PyList_GET_ITEM(port_pairs.get(), i), 2);
      vl::check(PyDict_SetItem(ports.get(), pair[0].get(), renamer.rewrite(split_reference(pair[1].get())).get()));
    }
    vl::check(PyObject_SetItem(net, VL_ID("connections"), connections.get()));
    vl::check(PyObject_SetItem(net, VL_ID("ports"), ports.get()));
  }
  return Ref::none();
}

constexpr vl::ModuleFunction model_def{"_get_ports_from_model", nullptr, component_params, get_ports_from_model};
constexpr vl::ModuleFunction cell_def{"_get_ports_from_component", nullptr, component_params, get_ports_from_component};
constexpr vl::ModuleFunction ports_def{"_get_ports", nullptr, component_params, get_ports};
constexpr vl::ModuleFunction sort_def{"_sort_ports", nullptr, sort_params, sort_ports};
constexpr vl::ModuleFunction port_def{"_get_port", nullptr, port_params, get_port};
constexpr vl::ModuleFunction patch_ports_def{"_patch_ports", nullptr, patch_ports_params, patch_ports};

}  // namespace

Ref port_name(Context& context, PyObject* ports, Py_ssize_t i) {
  Ref function = context.bindings[Name::get_port];
  if (!vl::is_module_function<port_def>(function.get())) {
    Ref index = vl::check(PyLong_FromSsize_t(i));
    return call_foreign(function.get(), {ports, index.get()});
  }
  vl::check_argument("ports", ports, Type::Tuple, false);
  if (i < PyTuple_GET_SIZE(ports)) return Ref::borrow(PyTuple_GET_ITEM(ports, i));
  return generic_port(context, i + 1);
}

void add_get_ports_from_model(PyObject* module) { vl::add_function<model_def>(module); }
void add_get_ports_from_component(PyObject* module) { vl::add_function<cell_def>(module); }
void add_get_ports(PyObject* module) {
  vl::add_function<ports_def>(module);
  // The port memo: functools.lru_cache (128 entries) around the C++ function.
  Ref lru_cache = vl::global(module, VL_ID("lru_cache"));
  Ref function = vl::global(module, VL_ID("_get_ports"));
  vl::set_global(module, "_get_ports", vl::call(lru_cache.get(), {function.get()}).get());
}
void add_sort_ports(PyObject* module) { vl::add_function<sort_def>(module); }
void add_get_port(PyObject* module) { vl::add_function<port_def>(module); }
void add_patch_ports(PyObject* module) { vl::add_function<patch_ports_def>(module); }

}  // namespace netreader
