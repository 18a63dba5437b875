// Module `freeze`: a cell defined in code, built through the active PDK and
// turned into a plain netlist mapping, flat (six fixed keys) or hierarchical
// (the layout library's own mapping). The warnings that come with the
// netlist go to the package logger, one line each.
#include "common/errors.hpp"
#include "common/module.hpp"

#include <array>

namespace {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// The layout library version from which the netlist takes its policy options.
constexpr long kOptionsFrom[3] = {9, 34, 0};

// The result of freeze always has exactly these keys, in this order; each one missing from the
// netlist is filled with a new empty dict.
constexpr std::array<const char*, 6> kFrozenKeys = {"instances", "connections", "ports",
                                                     "placements", "routes", "nets"};


// ---------------------------------------------------------------------------
// _get_quillet_version

// int(text) in base 10; an empty Ref when the text is not a decimal integer.
Ref decimal(PyObject* text) {
  PyObject* value = PyLong_FromUnicodeObject(text, 10);
  if (value != nullptr) return Ref::steal(value);
  // Only a ValueError means the text is not a number and gives an empty Ref; any other failure is
  // raised on.
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) vl::throw_error();
  PyErr_Clear();
  return Ref();
}

// The text before the first `separator`.
Ref cut_at(PyObject* text, const char* separator) {
  // With maxsplit 1 there are at most two parts, and splitting on an explicit separator yields at
  // least one part even for empty text, so item 0 always exists: "0+local" gives "0".
  Ref parts = vl::check(PyUnicode_Split(text, vl::str(separator).get(), 1));
  return Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
}

Ref version_triple(long major, long minor, long patch) {
  return vl::check(Py_BuildValue("(lll)", major, minor, patch));
}

// "major.minor.patch[+local|-tag]": later parts are ignored, a missing minor
// or patch counts as 0, and anything unreadable gives (0, 0, 0).
Ref get_quillet_version(PyObject*, const Args&) {
  Ref quillet = vl::import("quillet");  // an import failure propagates
  Ref version = vl::getattr_optional(quillet, VL_ID("__version__"));
  // A module without `__version__`, or with one that is not a str, reads as (0, 0, 0) rather than
  // failing.
  if (!version || !PyUnicode_Check(version.get())) return version_triple(0, 0, 0);

  Ref parts = vl::check(PyUnicode_Split(version.get(), vl::str(".").get(), -1));
  const Py_ssize_t n = PyList_GET_SIZE(parts.get());
  Ref numbers[3];
  numbers[0] = decimal(PyList_GET_ITEM(parts.get(), 0));
  // Only the patch part is cut at "+" and "-", so "9.34+x" has an unreadable minor and the whole
  // version becomes (0, 0, 0); "9" alone gives (9, 0, 0).
  numbers[1] = n > 1 ? decimal(PyList_GET_ITEM(parts.get(), 1)) : vl::check(PyLong_FromLong(0));
  if (n > 2) {
    // Cut at "+" first, then at "-": "0-rc1+x" becomes "0-rc1" and then "0".
    Ref patch = cut_at(cut_at(PyList_GET_ITEM(parts.get(), 2), "+").get(), "-");
    numbers[2] = decimal(patch.get());
  } else {
    numbers[2] = vl::check(PyLong_FromLong(0));
  }
  // One unreadable part discards the readable ones too: "9.x.0" gives (0, 0, 0), not (9, 0, 0).
  for (const Ref& number : numbers) {
    if (!number) return version_triple(0, 0, 0);
  }
  return vl::check(PyTuple_Pack(3, numbers[0].get(), numbers[1].get(), numbers[2].get()));
}

constexpr vl::ModuleFunction get_quillet_version_def{
    "_get_quillet_version", "Get the quillet version as a tuple (major, minor, patch).", {}, get_quillet_version,
    "tuple[int, int, int]"};

// ---------------------------------------------------------------------------
// Shared steps

// Whether the installed layout library takes the netlist policy options.
bool takes_options(PyObject* module) {
  // The version comes from whatever the module global `_get_quillet_version` is bound to at call
  // time, so a rebound global is what gets compared.
  Ref version = vl::call(vl::global(module, VL_ID("_get_quillet_version")));
  Ref threshold = version_triple(kOptionsFrom[0], kOptionsFrom[1], kOptionsFrom[2]);
  // Tuples compare element by element: (9, 34, 0) and (10, 0, 0) take the options, and (9, 33, 9)
  // does not. The (0, 0, 0) given for an unreadable version also falls below, so the options are
  // left out.
  return vl::check(PyObject_RichCompareBool(version.get(), threshold.get(), Py_LT)) == 0;
}

// get_pdk(), the cell checks, then the cell built with the caller's keywords.
Ref build_cell(PyObject* module, PyObject* cell_name, PyObject* kwargs, const char* schematic_message) {
  Ref pdk = vl::call(vl::global(module, VL_ID("get_pdk")));
  Ref cells = vl::getattr(pdk, VL_ID("cells"));
  // Membership uses `in` on `pdk.cells`; a name not there raises FileNotFoundError naming the PDK.
  if (vl::check(PySequence_Contains(cells.get(), cell_name)) == 0) {
    Ref pdk_name = vl::getattr(pdk, VL_ID("name"));
    vl::raise(PyExc_FileNotFoundError, "Cell %U not found in PDK %S", cell_name, pdk_name.get());
  }
  Ref cell_func = vl::check(PyObject_GetItem(cells.get(), cell_name));
  Ref defined_in = vl::getattr(cell_func, VL_ID("__module__"));
  // A cell whose function's module name ends in "_picyml" is refused; `schematic_message` takes
  // the cell name through its %U.
  if (vl::truthy(vl::call_method(defined_in, VL_ID("endswith"), {vl::str("_picyml")}))) {
    vl::raise(PyExc_RuntimeError, schematic_message, cell_name);
  }
  // The cell is called with keywords only, taken from a copy of the caller's keywords.
  Ref no_args = vl::check(PyTuple_New(0));
  Ref settings = vl::check(PyDict_Copy(kwargs));
  return vl::check(PyObject_Call(cell_func.get(), no_args.get(), settings.get()));
}

// One line per flattened warning ("key: value"), all made before any is logged.
void log_warnings(PyObject* module, PyObject* netlist) {
  Ref empty = vl::check(PyDict_New());
  // A netlist without "warnings" yields nothing to log; nested warning keys are joined with a
  // space by sax.flatten_dict.
  Ref warnings = vl::call_method(netlist, VL_ID("get"), {vl::str("warnings"), empty});
  Ref sax = vl::global(module, VL_ID("sax"));
  Ref flat = vl::call_kw(vl::getattr(sax, VL_ID("flatten_dict")), {warnings},
                         {{"sep", vl::str(" ")}});
  Ref items = vl::check(PySequence_List(vl::call_method(flat, VL_ID("items")).get()));
  Ref lines = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref item = vl::check(PySequence_Tuple(PyList_GET_ITEM(items.get(), i)));
    // Any item that is not a pair raises before a single line is logged, so either all warnings
    // are logged or none are.
    if (PyTuple_GET_SIZE(item.get()) != 2) vl::raise(PyExc_ValueError, "flattened warnings must be key-value pairs");
    // Both sides are formatted with str(): key "route a" and value 3 give "route a: 3".
    Ref line = vl::check(PyUnicode_FromFormat("%S: %S", PyTuple_GET_ITEM(item.get(), 0), PyTuple_GET_ITEM(item.get(), 1)));
    vl::check(PyList_Append(lines.get(), line.get()));
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
    vl::log(module, VL_ID("warning"), PyList_GET_ITEM(lines.get(), i));
  }
}

// Every keyword after `cell_name` is gathered into `args.varkw()` and passed on to the cell.
constexpr Param freeze_params[] = {{"cell_name", Kind::Positional, Type::Str}, {"kwargs", Kind::VarKeywords}};

// ---------------------------------------------------------------------------
// freeze

Ref freeze(PyObject* module, const Args& args) {
  PyObject* cell_name = args[0];
  Ref component = build_cell(module, cell_name, args.varkw(), "Cell %U is alreay a YAML cell.");

  Ref options = vl::check(PyDict_New());
  // on_multi_connect="ignore" is passed only to a layout library at version 9.34.0 or later; older
  // ones get linkscan() with no keywords.
  if (takes_options(module)) vl::check(PyDict_SetItemString(options.get(), "on_multi_connect", vl::str("ignore").get()));
  Ref no_args = vl::check(PyTuple_New(0));
  Ref netlist = vl::check(
      PyObject_Call(vl::getattr(component, VL_ID("linkscan")).get(), no_args.get(), options.get()));

  Ref frozen = vl::check(PyDict_New());
  // Each key is read with get(key, {}), so a netlist that lacks one still yields that key in the
  // result.
  for (const char* key : kFrozenKeys) {
    Ref empty = vl::check(PyDict_New());
    Ref value = vl::call_method(netlist, VL_ID("get"), {vl::str(key), empty});
    vl::check(PyDict_SetItemString(frozen.get(), key, value.get()));
  }
  Ref instances = vl::dict_get(frozen, VL_ID("instances"));
  // An empty or missing "instances" raises before the warnings are logged, so a refused cell logs
  // nothing.
  if (!vl::truthy(instances)) vl::raise(PyExc_RuntimeError, "Cell %U has no instances.", cell_name);

  log_warnings(module, netlist.get());
  return frozen;
}

constexpr vl::ModuleFunction freeze_function_def{"freeze",
                                        "Freeze a python cell as schematic netlist.\n"
                                        "\n"
                                        "Args:\n"
                                        "    cell_name: name of the cell to freeze.\n"
                                        "    **kwargs: the keyword arguments to create the cell with.",
                                        freeze_params, freeze, "dict"};

// ---------------------------------------------------------------------------
// freeze_recursive

Ref freeze_recursive(PyObject* module, const Args& args) {
  PyObject* cell_name = args[0];
  Ref component = build_cell(module, cell_name, args.varkw(), "Cell %U is already a YAML cell.");

  Ref options = vl::check(PyDict_New());
  // recursive=True is always passed; the two "ignore" options are added only when takes_options
  // allows them.
  vl::check(PyDict_SetItemString(options.get(), "recursive", Py_True));
  if (takes_options(module)) {
    vl::check(PyDict_SetItemString(options.get(), "on_multi_connect", vl::str("ignore").get()));
    vl::check(PyDict_SetItemString(options.get(), "on_dangling_port", vl::str("ignore").get()));
  }
  Ref no_args = vl::check(PyTuple_New(0));
  Ref netlist = vl::check(
      PyObject_Call(vl::getattr(component, VL_ID("linkscan")).get(), no_args.get(), options.get()));

  // The warnings are logged before the type check, so they appear even when the result is then
  // refused for not being exactly a dict (a dict subclass fails the check too).
  log_warnings(module, netlist.get());
  if (!PyDict_CheckExact(netlist.get())) vl::raise_result_type("dict", netlist);
  return netlist;
}

constexpr vl::ModuleFunction freeze_recursive_def{"freeze_recursive",
                                                  "Freeze a python cell as a recursive (hierarchical) netlist.",
                                                  freeze_params, freeze_recursive, "dict"};

void exec_freeze(PyObject* module) {
  vl::note_refused_subclasses();  // this module's typed arguments say why a subclass is refused
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any"});
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});
  // These lazy bindings become the module globals that build_cell, log_warnings and vl::log look
  // up by name when they are called.
  vl::bind_lazy(module, "sax", "sax");
  vl::bind_lazy(module, "get_pdk", "vorlane.core.pdk", "get_pdk");
  vl::bind_lazy(module, "log", "vorlane.logger", "get_logger");
  // Registering `_get_quillet_version` makes it the module global that takes_options reads.
  vl::add_function<get_quillet_version_def>(module);
  vl::add_function<freeze_function_def>(module);
  vl::add_function<freeze_recursive_def>(module);
}

}  // namespace

VL_MODULE(freeze, "Freeze a python cell as schematic netlist.", exec_freeze)
