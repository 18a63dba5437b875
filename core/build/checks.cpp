// Pre-build checks: defects in a cell's definition that would make its build
// misbehave, each reported as a message instead of an exception.
//
// - A default argument that is an already-built component: its cell goes
//   stale when the cache is cleared, and later builds fail.
// - A schematic that lists an instance of itself: its build would recurse
//   without end.
#include "build/build.hpp"

#include <vector>

namespace build {

namespace {

// ---------------------------------------------------------------------------
// Component defaults

// Whether a code object's file name is a name in angle brackets ("<string>",
// "<stdin>", "<frozen ...>"): no source file. linecache may still hold text
// under it (3.13 keeps the source of `python -c` as "<string>"), which is
// not where a function made by exec was written.
bool names_no_file(PyObject* file) {
  if (!PyUnicode_Check(file)) return false;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(file);
  return length >= 2 && PyUnicode_READ_CHAR(file, 0) == '<' && PyUnicode_READ_CHAR(file, length - 1) == '>';
}

// " (file.py:42)" for the function's first source line, or "" when the
// source cannot be found (built at run time, defined interactively).
Ref source_location(PyObject* module, PyObject* cell_func) {
  Ref target = vl::getattr_optional(cell_func, VL_ID("__wrapped__"));
  if (!target) target = Ref::borrow(cell_func);
  Ref inspect = vl::global(module, VL_ID("inspect"));
  Ref location;
  Ref unknown = vl::capture_exception({PyExc_OSError, PyExc_TypeError}, [&] {
    Ref file = vl::call_method(inspect, VL_ID("getfile"), {target});
    if (names_no_file(file.get())) return;
    Ref lines = vl::call_method(inspect, VL_ID("getsourcelines"), {target});
    Ref line = vl::check(PySequence_GetItem(lines.get(), 1));
    Ref path = call_global(module, VL_ID("Path"), {file});
    Ref base_name = vl::getattr(path, VL_ID("name"));
    location = concat({VL_ID(" ("), base_name, VL_ID(":"), text_of(line), VL_ID(")")});
  });
  return unknown || !location ? vl::str("") : location;
}

constexpr Param check_defaults_params[] = {
    {.name = "name", .type = Type::Str, .annotation = "str"},
    {.name = "cell_func", .annotation = "Callable"},
};

Ref check_component_default_args(PyObject* module, const Args& args) {
  PyObject* name = args[0];
  PyObject* cell_func = args[1];
  Ref tkcell_type = vl::getattr(vl::import("tavrix.kcell"), VL_ID("TKCell"));

  Ref inspect = vl::global(module, VL_ID("inspect"));
  PyObject* raw_signature = PyObject_CallMethodOneArg(inspect.get(), VL_ID("signature"), cell_func);
  if (raw_signature == nullptr) {
    // A function without a readable signature passes.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) vl::throw_error();
    PyErr_Clear();
    return Ref::none();
  }
  Ref signature = Ref::steal(raw_signature);
  Ref empty = vl::getattr(vl::getattr(inspect, VL_ID("Parameter")), VL_ID("empty"));
  Ref parameters = vl::getattr(signature, VL_ID("parameters"));
  Ref items = vl::check(PySequence_List(vl::call_method(parameters, VL_ID("items")).get()));

  Ref offending = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    Ref parameter_name = vl::check(PySequence_GetItem(item, 0));
    Ref parameter = vl::check(PySequence_GetItem(item, 1));
    Ref fallback = vl::getattr(parameter, VL_ID("default"));
    if (fallback.is(empty.get())) continue;
    Ref base = vl::getattr_optional(fallback, VL_ID("base"));
    if (!base) continue;
    if (vl::check(PyObject_IsInstance(base.get(), tkcell_type.get())) == 1) {
      Ref quoted = concat({VL_ID("'"), text_of(parameter_name), VL_ID("'")});
      vl::check(PyList_Append(offending.get(), quoted.get()));
    }
  }
  if (PyList_GET_SIZE(offending.get()) == 0) return Ref::none();

  Ref joined = vl::check(PyUnicode_Join(VL_ID(", "), offending.get()));
  Ref location = source_location(module, cell_func);
  return concat({VL_ID("Cell '"), name, VL_ID("' has Component instance(s) as default argument(s): "), joined,
                 VL_ID(". This causes caching issues. Consider passing the cell name as string and calling "
                       "ql.get_component(name) inside the function instead."),
                 location});
}

constexpr const char* check_defaults_doc =
    "Check if a cell function has Component instances as default arguments.\n"
    "\n"
    "This is an anti-pattern that causes caching issues: when the cache is cleared,\n"
    "the pre-built default components become invalid and builds fail.\n"
    "\n"
    "Returns:\n"
    "    An error message if the check fails, None otherwise.";

constexpr vl::ModuleFunction check_defaults_def{"_check_component_default_args", check_defaults_doc,
                                                check_defaults_params, check_component_default_args, "str | None"};

// ---------------------------------------------------------------------------
// Schematic netlists

constexpr Param name_params[] = {{.name = "name", .type = Type::Str, .annotation = "str"}};

Ref get_schematic_netlist(PyObject* module, const Args& args) {
  PyObject* name = args[0];
  Ref pdk = vl::global(module, VL_ID("pdk"));
  Ref cells = vl::getattr(vl::call_method(pdk, VL_ID("get_pdk")), VL_ID("cells"));
  Ref cell_func = vl::call_method(cells, VL_ID("get"), {name});
  Ref module_name = vl::getattr_optional(cell_func, VL_ID("__module__"));
  if (!module_name || !PyUnicode_Check(module_name.get())) return Ref::none();
  const Py_ssize_t schematic = PyUnicode_Tailmatch(module_name.get(), VL_ID("_picyml"), 0, PY_SSIZE_T_MAX, 1);
  if (schematic < 0) vl::throw_error();
  if (schematic == 0) return Ref::none();

  Ref db = vl::global(module, VL_ID("db"));
  Ref records = vl::call_method(db, VL_ID("get_factories_by_name"), {name});
  Ref record = vl::call_method(records, VL_ID("get"), {name});
  if (record.is_none()) return Ref::none();
  Ref path = vl::call_method(record, VL_ID("absolute_source"));
  if (path.is_none() || !vl::truthy(vl::call_method(path, VL_ID("is_file")))) return Ref::none();

  // A schematic that cannot be read or parsed passes here and fails in its schema step.
  Ref netlist;
  Ref failure = vl::capture_exception([&] {
    Ref text = vl::call_method(path, VL_ID("read_text"));
    netlist = vl::call_method(vl::global(module, VL_ID("yaml")), VL_ID("safe_load"), {text});
  });
  if (failure || !PyDict_Check(netlist.get())) return Ref::none();
  PyObject* pair[] = {netlist.get(), path.get()};
  return vl::tuple_of(pair, 2);
}

constexpr vl::ModuleFunction get_schematic_netlist_def{
    "_get_schematic_netlist",
    "Read a schematic's netlist if the cell is a .pic.yml schematic.\n"
    "\n"
    "Returns:\n"
    "    The netlist and the absolute path of the schematic file, or None.",
    name_params, get_schematic_netlist, "tuple[dict, Path] | None"};

// ---------------------------------------------------------------------------
// Self-reference

// The component an instance names: the instance itself when it is a text,
// its "component" entry when it is a mapping; anything else names none.
Ref instance_component(PyObject* instance) {
  if (PyUnicode_Check(instance)) return Ref::borrow(instance);
  bool mapping = PyDict_Check(instance);
  if (!mapping) {
    Ref abc = vl::import("collections.abc");
    Ref mapping_type = vl::getattr(abc, VL_ID("Mapping"));
    mapping = vl::check(PyObject_IsInstance(instance, mapping_type.get())) == 1;
  }
  if (!mapping) return Ref();
  return vl::call_method(instance, VL_ID("get"), {VL_ID("component"), vl::str("")});
}

Ref check_self_referencing_schematic(PyObject* module, const Args& args) {
  PyObject* name = args[0];
  Ref found = call_global(module, VL_ID("_get_schematic_netlist"), {name});
  if (found.is_none()) return Ref::none();
  Ref items = vl::check(PySequence_Tuple(found.get()));
  if (PyTuple_GET_SIZE(items.get()) != 2) {
    vl::raise(PyExc_ValueError, "expected a (netlist, path) pair, got %zd items", PyTuple_GET_SIZE(items.get()));
  }
  PyObject* netlist = PyTuple_GET_ITEM(items.get(), 0);
  PyObject* path = PyTuple_GET_ITEM(items.get(), 1);

  Ref no_instances = vl::check(PyDict_New());
  Ref instances = vl::call_method(netlist, VL_ID("get"), {VL_ID("instances"), no_instances});
  if (!PyDict_Check(instances.get())) return Ref::none();

  Ref pairs = vl::check(PyDict_Items(instances.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
    PyObject* instance_name = PyTuple_GET_ITEM(pair, 0);
    Ref component = instance_component(PyTuple_GET_ITEM(pair, 1));
    if (!component || !PyUnicode_Check(component.get())) continue;
    if (vl::check(PyObject_RichCompareBool(component.get(), name, Py_EQ)) != 1) continue;
    Ref file_name = vl::getattr(path, VL_ID("name"));
    return concat({VL_ID("Schematic '"), name, VL_ID("' references itself as instance '"),
                   text_of(instance_name),
                   VL_ID("'. This would cause infinite recursion. Remove the self-referencing instance from "),
                   text_of(file_name), VL_ID(".")});
  }
  return Ref::none();
}

constexpr vl::ModuleFunction check_self_reference_def{
    "_check_self_referencing_schematic",
    "Check if a schematic (.pic.yml) references itself as an instance.\n"
    "\n"
    "Returns:\n"
    "    An error message if the check fails, None otherwise.",
    name_params, check_self_referencing_schematic, "str | None"};

}  // namespace

void init_checks(PyObject* module) {
  vl::add_function<check_defaults_def>(module);
  vl::add_function<get_schematic_netlist_def>(module);
  vl::add_function<check_self_reference_def>(module);
}

}  // namespace build
