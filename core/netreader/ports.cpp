// Port names: the port tuple of a component (built-in primitives, the active
// PDK's models, then its cells), the name at one position, and the renaming
// of generic port names on instances of subcircuits of the same text.
#include "netreader/netreader.hpp"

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

Ref item(PyObject* mapping, const char* key) { return vl::check(PyObject_GetItem(mapping, vl::str(key).get())); }

// (instance, port) of an "instance,port" reference.
std::pair<Ref, Ref> split_reference(PyObject* reference) {
  Ref parts = PyUnicode_Check(reference) ? vl::check(PyUnicode_Split(reference, VL_ID(","), -1))
                                         : vl::call_method(reference, VL_ID("split"), {VL_ID(",")});
  auto pair = unpack(parts.get(), 2);
  return {pair[0], pair[1]};
}

Ref patch_ports(PyObject*, const Args& args) {
  PyObject* netlist = args[0];
  Ref empty = vl::check(PyDict_New());
  Ref empty_text = vl::str("");

  // Generic name "o<k>" of each subcircuit to its k-th exposed port.
  Ref port_mapping = vl::check(PyDict_New());
  Ref entries = vl::check(PyDict_Items(netlist));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.get(), i);
    Ref ports = item(PyTuple_GET_ITEM(entry, 1), "ports");
    Ref generic = vl::check(PyDict_New());
    Ref iterator = vl::check(PyObject_GetIter(ports.get()));
    long k = 0;
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
      Ref key = vl::check(PyUnicode_FromFormat("o%ld", ++k));
      vl::check(PyDict_SetItem(generic.get(), key.get(), name.get()));
    }
    if (PyErr_Occurred()) vl::throw_error();
    vl::check(PyDict_SetItem(port_mapping.get(), PyTuple_GET_ITEM(entry, 0), generic.get()));
  }

  Ref nets = vl::check(PyDict_Values(netlist));
  for (Py_ssize_t n = 0; n < PyList_GET_SIZE(nets.get()); ++n) {
    PyObject* net = PyList_GET_ITEM(nets.get(), n);
    auto rewrite = [&](const std::pair<Ref, Ref>& parts) {
      const auto& [instance, port] = parts;
      Ref instances = item(net, "instances");
      Ref entry = vl::call_method(instances.get(), VL_ID("get"), {instance.get(), empty.get()});
      Ref component = vl::call_method(entry.get(), VL_ID("get"), {VL_ID("component"), empty_text.get()});
      Ref generic = vl::call_method(port_mapping.get(), VL_ID("get"), {component.get(), empty.get()});
      Ref renamed = vl::call_method(generic.get(), VL_ID("get"), {port.get(), port.get()});
      return vl::check(PyUnicode_FromFormat("%S,%S", instance.get(), renamed.get()));
    };
    Ref connections = vl::check(PyDict_New());
    Ref old_connections = item(net, "connections");
    Ref pairs = vl::check(PySequence_List(vl::call_method(old_connections.get(), VL_ID("items")).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      auto pair = unpack(PyList_GET_ITEM(pairs.get(), i), 2);
      // Both references are split before either is rewritten.
      auto left_parts = split_reference(pair[0].get());
      auto right_parts = split_reference(pair[1].get());
      Ref left = rewrite(left_parts);
      Ref right = rewrite(right_parts);
      vl::check(PyDict_SetItem(connections.get(), left.get(), right.get()));
    }
    Ref ports = vl::check(PyDict_New());
    Ref old_ports = item(net, "ports");
    Ref port_pairs = vl::check(PySequence_List(vl::call_method(old_ports.get(), VL_ID("items")).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(port_pairs.get()); ++i) {
      auto pair = unpack(PyList_GET_ITEM(port_pairs.get(), i), 2);
      vl::check(PyDict_SetItem(ports.get(), pair[0].get(), rewrite(split_reference(pair[1].get())).get()));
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
