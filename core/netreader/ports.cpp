// Port names: the port tuple of a component (built-in primitives, the active
// PDK's models, then its cells), the name at one position, and the renaming
// of generic port names on instances of subcircuits of the same text.
// Twice: the renaming looks instances up in a table while the netlist is
// plain dicts of texts (watched, so the table is never stale), and through
// each mapping's own `get` otherwise.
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
  Ref models = vl::getattr(active_pdk(module), VL_ID("models"));
  Ref model = lookup(models, component);
  if (model.is_none()) return vl::check(PyTuple_New(0));
  // _sort_ports(sax.get_ports(model())): both read before the model runs.
  Ref sort = vl::global(module, VL_ID("_sort_ports"));
  Ref sax_ports = vl::getattr(vl::global(module, VL_ID("sax")), VL_ID("get_ports"));
  Ref result = vl::call(model);
  return vl::call(sort, {vl::call(sax_ports, {result})});
}

Ref get_ports_from_component(PyObject* module, const Args& args) {
  PyObject* component = args[0];
  Ref cells = vl::getattr(active_pdk(module), VL_ID("cells"));
  Ref cell = lookup(cells, component);
  if (cell.is_none()) return vl::check(PyTuple_New(0));
  Ref built;
  // A cell that cannot be built with its defaults has no ports to offer.
  if (Ref failure = vl::capture_exception([&] { built = vl::call(cell); })) return vl::check(PyTuple_New(0));
  Ref sort = vl::global(module, VL_ID("_sort_ports"));
  Ref ports = vl::getattr(built, VL_ID("ports"));
  Ref names = vl::check(PyList_New(0));
  Ref iterator = vl::check(PyObject_GetIter(ports.get()));
  while (Ref port = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::getattr(port, VL_ID("name"));
    vl::check(PyList_Append(names.get(), vl::truthy(name) ? name.get() : VL_ID("")));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return vl::call(sort, {names});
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

// The names of `names` (iterated afresh) that `keep` keeps, in natural order
// when `natural`.
template <class Keep>
Ref group(PyObject* module, Borrowed names, Keep keep, bool natural = true) {
  Ref sort = natural ? vl::global(module, VL_ID("natsorted")) : Ref();
  Ref chosen = vl::check(PyList_New(0));
  Ref iterator = vl::check(PyObject_GetIter(names.get()));
  while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
    if (keep(name.get())) vl::check(PyList_Append(chosen.get(), name.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return natural ? vl::call(sort, {chosen}) : chosen;
}

Ref sort_ports(PyObject* module, const Args& args) {
  PyObject* ports = args[0];
  Ref o_ports = group(module, ports, [](PyObject* n) { return starts(n, "o") && !starts(n, "out"); });
  Ref e_ports = group(module, ports, [](PyObject* n) { return starts(n, "e"); });
  Ref oe_ports = vl::check(PyNumber_Add(o_ports.get(), e_ports.get()));
  auto outside_oe = [&](PyObject* n) { return vl::check(PySequence_Contains(oe_ports.get(), n)) == 0; };
  Ref rest = group(module, ports, outside_oe, false);
  Ref input_ports = group(module, rest, [](PyObject* n) { return starts(n, "in"); });
  Ref output_ports = group(module, rest, [](PyObject* n) { return !starts(n, "in"); });
  Ref result = input_ports;
  for (const Ref* part : {&output_ports, &o_ports, &e_ports}) result = vl::check(PyNumber_Add(result.get(), part->get()));
  return vl::check(PySequence_Tuple(result.get()));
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

// Whether `mapping` is a dict keyed by exact texts only: looking a text up
// in it compares texts and runs no code.
bool keyed_by_texts(PyObject* mapping) {
  if (!PyDict_CheckExact(mapping)) return false;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(mapping, &pos, &key, &value);) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// The renaming of the generic ports in one netlist N's references: the
// instance's component is `N["instances"].get(instance, {}).get("component",
// "")`, and that subcircuit's generic names rename the port. While N, its
// instances and their entries are plain dicts of texts, the instances of
// subcircuits are found once and kept while no change to N, its instances
// or an entry is reported (all of them are watched); a reference then costs
// one look-up by its instance's text.
class Renamer {
 public:
  Renamer(Context& context, Borrowed net, Borrowed port_mapping, bool plain_mapping)
      : context_(context),
        net_(Ref::borrow(net.get())),
        port_mapping_(port_mapping.get()),
        plain_mapping_(plain_mapping) {}

  // Whether no reference of this netlist can change.
  bool keeps_every_reference() { return table_ready() && subcircuit_instances_.empty(); }

  Ref rewrite(const Parts& parts) {
    if (parts.views() && table_ready()) return rewrite_plain(parts);
    Ref instance = parts.views() ? str_of(parts.instance) : parts.instance_object;
    Ref port = parts.views() ? str_of(parts.port) : parts.port_object;
    Ref instances = item(net_.get(), VL_ID("instances"));
    Ref entry = vl::call_method(instances, VL_ID("get"), {instance, vl::check(PyDict_New())});
    Ref component = vl::call_method(entry, VL_ID("get"), {VL_ID("component"), VL_ID("")});
    Ref generic = vl::call_method(port_mapping_, VL_ID("get"), {component, vl::check(PyDict_New())});
    Ref renamed = vl::call_method(generic, VL_ID("get"), {port, port});
    return reference_of(instance, renamed);
  }

 private:
  struct HeldName {
    Ref text;
    Utf8 utf8;
  };

  // Whether the table of subcircuit instances is there and still valid.
  bool table_ready() {
    if (!still_valid(watch_epoch)) return false;  // no watcher: every rewrite reads afresh
    if (!still_valid(epoch_)) prepare();
    return table_;
  }

  // The table is built only where no look-up can run code of the caller's
  // (N, and each instance entry, keyed by exact texts only): a colliding
  // key's __eq__ would run here, earlier than plain Python runs it, and
  // could free what is being read.
  void prepare() {
    epoch_ = watch_epoch;
    table_ = false;
    names_.clear();
    subcircuit_instances_.clear();
    if (!plain_mapping_ || !keyed_by_texts(net_.get())) return;
    watch_dict(net_.get());
    Ref instances = vl::dict_get(net_, VL_ID("instances"));
    if (!instances || !PyDict_CheckExact(instances.get())) return;
    watch_dict(instances.get());
    // A reference to an instance that is not listed has the empty text as
    // its component; only a subcircuit of that name would rename its ports.
    if (vl::dict_get(port_mapping_, VL_ID(""))) return;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(instances.get(), &pos, &key, &value);) {
      Ref name = Ref::borrow(key);
      Ref entry = Ref::borrow(value);
      if (!PyUnicode_CheckExact(name.get()) || !keyed_by_texts(entry.get())) return;
      watch_dict(entry.get());
      Ref component = vl::dict_get(entry, VL_ID("component"));
      if (component && !PyUnicode_CheckExact(component.get())) return;
      if (!component) continue;
      if (Ref generic = vl::dict_get(port_mapping_, component)) {
        names_.push_back({name, Utf8(name)});
        subcircuit_instances_.emplace(names_.back().utf8.view(), generic.get());
      }
    }
    table_ = true;
  }

  Ref rewrite_plain(const Parts& parts) {
    const auto found = subcircuit_instances_.find(parts.instance);
    if (found == subcircuit_instances_.end()) return parts.reference;
    Ref port = context_.texts.get(parts.port);
    Ref renamed = vl::dict_get(found->second, port);
    if (!renamed) return parts.reference;
    return reference_of(str_of(parts.instance), renamed);
  }

  Context& context_;
  Ref net_;
  PyObject* port_mapping_;  // held by the caller, never seen by other code
  bool plain_mapping_;      // keyed by exact texts only
  uint64_t epoch_ = 0;
  bool table_ = false;
  std::vector<HeldName> names_;  // the names the table's keys view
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

// The renamed copy of a mapping of references (its keys too when
// `keys_too`), its items read as its own items() gives them.
Ref renamed(Renamer& renamer, Borrowed mapping, bool keys_too) {
  // Nothing can change, and copying runs no code: the same entries in the same order.
  if (plain_references(mapping.get(), keys_too) && PyDict_GET_SIZE(mapping.get()) != 0 &&
      renamer.keeps_every_reference()) {
    return vl::check(PyDict_Copy(mapping.get()));
  }
  Ref result = vl::check(PyDict_New());
  Ref entries = vl::check(PyObject_GetIter(vl::call_method(mapping, VL_ID("items")).get()));
  while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
    auto pair = unpack(entry, 2);
    if (!keys_too) {
      Ref reference = renamer.rewrite(split_reference(pair[1]));
      vl::check(PyDict_SetItem(result.get(), pair[0].get(), reference.get()));
      continue;
    }
    // Both references are split before either is rewritten.
    Parts left_parts = split_reference(pair[0]);
    Parts right_parts = split_reference(pair[1]);
    Ref left = renamer.rewrite(left_parts);
    Ref right = renamer.rewrite(right_parts);
    vl::check(PyDict_SetItem(result.get(), left.get(), right.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return result;
}

Ref patch_ports(PyObject* module, const Args& args) {
  PyObject* netlist = args[0];
  Context context(module);

  // Generic name "o<k>" of each subcircuit to its k-th exposed port.
  Ref port_mapping = vl::check(PyDict_New());
  bool plain_mapping = true;
  Ref entries = vl::check(PyObject_GetIter(vl::call_method(netlist, VL_ID("items")).get()));
  while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
    PyObject* name = PyTuple_GET_ITEM(entry.get(), 0);
    Ref generic = vl::check(PyDict_New());
    Ref ports = vl::check(PyObject_GetIter(item(PyTuple_GET_ITEM(entry.get(), 1), VL_ID("ports")).get()));
    Py_ssize_t k = 0;
    while (Ref port = Ref::steal(PyIter_Next(ports.get()))) {
      vl::check(PyDict_SetItem(generic.get(), generic_port(context, ++k).get(), port.get()));
    }
    if (PyErr_Occurred()) vl::throw_error();
    plain_mapping = plain_mapping && PyUnicode_CheckExact(name);
    vl::check(PyDict_SetItem(port_mapping.get(), name, generic.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();

  Ref nets = vl::check(PyObject_GetIter(vl::call_method(netlist, VL_ID("values")).get()));
  while (Ref net = Ref::steal(PyIter_Next(nets.get()))) {
    Renamer renamer(context, net, port_mapping, plain_mapping);
    Ref connections = renamed(renamer, item(net.get(), VL_ID("connections")), true);
    Ref ports = renamed(renamer, item(net.get(), VL_ID("ports")), false);
    vl::check(PyObject_SetItem(net.get(), VL_ID("connections"), connections.get()));
    vl::check(PyObject_SetItem(net.get(), VL_ID("ports"), ports.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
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
    return call_binding(function, {ports, index});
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
