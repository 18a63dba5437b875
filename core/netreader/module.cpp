// vorlane.core.netreader: reads SPICE-like netlist text into one netlist
// mapping per subcircuit. Start reading here: the exec body lists the
// bindings, the records and the functions in the module's order.
#include "common/classes.hpp"
#include "netreader/netreader.hpp"

namespace netreader {

// ---------------------------------------------------------------------------
// Shared checks and calls

void check_exact(const char* name, Borrowed value, PyTypeObject* type, bool none_ok) {
  // Hands the wrapped object to vl::check_exact_type, which does the exact-type check and, when
  // `none_ok` is set, accepts None.
  vl::check_exact_type(name, value.get(), type, none_ok);
}

Ref call_with(Borrowed callable, Borrowed args, Borrowed kwargs) {
  // `kwargs` may hold nullptr, which PyObject_Call takes as no keywords; vl::check turns a null
  // result into the pending Python error.
  return vl::check(PyObject_Call(callable.get(), args.get(), kwargs.get()));
}

void raise_too_many(size_t expected) {
  vl::raise(PyExc_ValueError, "too many values to unpack (expected %zu)", expected);
}

void raise_need_more(size_t got) {
  // Only a count of exactly one drops the plural "s", as in "need more than 1 value to unpack".
  vl::raise(PyExc_ValueError, "need more than %zu value%s to unpack", got, got == 1 ? "" : "s");
}

std::vector<Ref> unpack(Borrowed iterable, size_t n) {
  Ref it = vl::check(PyObject_GetIter(iterable.get()));
  std::vector<Ref> items;
  // Reads at most n+1 items, so one extra item shows there are too many without draining the
  // iterable. For example, with n=2 and three items the loop stops at three and raises "expected
  // 2".
  while (items.size() <= n) {
    // PyIter_Next returns null both at the end and on error, so the check below tells the two
    // apart.
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
      // A real error from the iterator wins over any count message.
      if (PyErr_Occurred()) vl::throw_error();
      break;
    }
    items.push_back(std::move(item));
  }
  if (items.size() > n) raise_too_many(n);
  if (items.size() < n) raise_need_more(items.size());
  return items;
}

void raise_parse_error(PyObject* module, Borrowed message) {
  // ParseError is read from the module at each raise, so a caller's replacement of that binding is
  // the class that gets instantiated with `message`.
  Ref error = vl::call(vl::global(module, VL_ID("ParseError")), {message});
  vl::raise_new(error);
}

Ref call_binding(Borrowed function, std::initializer_list<Borrowed> args, Borrowed kwargs) {
  // With no keywords, the call is a plain positional call and no tuple is built.
  if (kwargs.get() == nullptr) return vl::call(function, args);
  Ref positional = vl::check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals a reference, so each borrowed argument gets a new one first.
  for (Borrowed arg : args) PyTuple_SET_ITEM(positional.get(), i++, Py_NewRef(arg.get()));
  return call_with(function, positional, kwargs);
}

Ref call_global(PyObject* module, const char* name, std::initializer_list<Borrowed> args) {
  // The function is looked up by name at every call, so a replaced module-level function is the
  // one called.
  Ref function = vl::global(module, vl::str(name));
  return vl::call(function, args);
}

namespace {

// A record class of the intermediate representation: a plain class with its
// annotations held as texts, made a data class by `dataclasses.dataclass`.
Ref make_record(PyObject* module, const char* name, const char* doc,
                std::initializer_list<std::pair<const char*, const char*>> fields) {
  Ref annotations = vl::check(PyDict_New());
  // The dict keeps insertion order, so the order of `fields` becomes the dataclass's field order
  // and its `__init__` parameter order.
  for (const auto& [field, annotation] : fields) {
    vl::check(PyDict_SetItemString(annotations.get(), field, vl::str(annotation).get()));
  }
  Ref cls = vl::make_plain_class(module, {name, doc, {}}, {{"__annotations__", annotations.get()}});
  // `dataclass` is read from the module globals, where the import_from call in exec_netreader must
  // already have bound it.
  return vl::call(vl::global(module, VL_ID("dataclass")), {cls});
}

void exec_netreader(PyObject* module) {
  vl::note_refused_subclasses();  // this module's typed arguments say why a subclass is refused
  init_stage_type();

  // These three names are bound to the modules themselves, not to names taken from them.
  for (const char* name : {"ast", "re", "warnings"}) vl::set_global(module, name, vl::import(name));
  start_watching(module);
  vl::import_from(module, "collections.abc", {"Callable", "Generator", "Iterable", "Sequence"});
  vl::import_from(module, "contextlib", {"suppress"});
  vl::import_from(module, "dataclasses", {"dataclass"});
  vl::import_from(module, "functools", {"lru_cache"});
  vl::import_from(module, "io", {"TextIOWrapper"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any"});
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});

  vl::bind_lazy(module, "sax", "sax");
  vl::bind_lazy(module, "vln_pdk", "vorlane.core.pdk");
  vl::bind_lazy(module, "natsorted", "natsort", "natsorted");

  // `__all__` lists only parse_oc_spice, so a star-import exposes no other helper.
  vl::set_all(module, {"parse_oc_spice"});

  // ParseError derives from RuntimeError and ParseWarning from Warning, so callers can catch the
  // one and filter the other through the `warnings` module.
  Ref parse_error = vl::make_subclass(module, {"ParseError", "Error while parsing spice.", {}}, PyExc_RuntimeError);
  vl::set_global(module, "ParseError", parse_error);
  Ref parse_warning = vl::make_subclass(module, {"ParseWarning", "Warning while parsing spice.", {}}, PyExc_Warning);
  vl::set_global(module, "ParseWarning", parse_warning);

  Ref subckt = make_record(module, "Subckt", "Subcircuit.",
                           {{"id", "int"},
                            {"component", "str"},
                            {"ports", "tuple[str, ...]"},
                            {"settings", "dict[str, float | str]"},
                            {"parent_id", "int"},
                            {"children_ids", "tuple[int, ...]"}});
  vl::set_global(module, "Subckt", subckt);
  // Registering the class lets record making build Subckt records directly while this class stays
  // unchanged.
  adopt_record_class(Record::Subckt, subckt.get());
  Ref conn = make_record(module, "Conn", "Connection.",
                         {{"id", "int"},
                          {"name", "str"},
                          {"component", "str"},
                          {"ports", "tuple[str, ...]"},
                          {"settings", "dict[str, float | str]"},
                          {"parent_id", "int"}});
  vl::set_global(module, "Conn", conn);
  // Conn gets the same registration, which Ir relies on to keep Conn records as their fields.
  adopt_record_class(Record::Conn, conn.get());

  // Each adder binds one module-level function, and the calls follow the module's binding order.
  add_parse_oc_spice(module);
  add_recursive_netlist_from_ir(module);
  add_netlist_from_subckt(module);
  add_parse_oc_spice_into_ir(module);
  add_split_comments(module);
  add_split_words(module);
  add_parse_into_ir(module);
  add_handle_sources(module);
  add_parse_value(module);
  add_eval(module);
  add_chain(module);
  add_strip_lines(module);
  add_join_continuations(module);
  add_standardize_spaces(module);
  add_filter_empty(module);
  add_get_parent_id(module);
  add_get_ir_ports(module);
  add_get_ir_settings(module);
  add_get_ports_from_model(module);
  add_get_ports_from_component(module);
  add_get_ports(module);
  add_sort_ports(module);
  add_get_port(module);
  add_map_settings_keys(module);
  add_convert_um(module);
  add_is_probably_um(module);
  add_patch_settings(module);
  add_iter_relevant_lines(module);
  add_parse_location_comment(module);
  add_patch_ports(module);
}

}  // namespace
}  // namespace netreader

// exec_netreader is the module's exec step, so every binding above is made when the module is
// imported.
VL_MODULE(netreader,
          "Parse OC Spice.\n"
          "\n"
          "Note:\n"
          "    This parser is experimental and incomplete. If a SPICE file fails to parse,\n"
          "    please send it to support@vorlane.dev so that we can improve the parser.\n",
          netreader::exec_netreader)
