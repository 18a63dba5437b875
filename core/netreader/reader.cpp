// The reader's entry: a file path or an open text buffer in, the netlist
// mappings out. The file opened here is closed whatever happens.
#include "netreader/netreader.hpp"

namespace netreader {

namespace {

constexpr Param entry_params[] = {{"path_or_buf"},
                                  {"settings_keymap", Kind::Positional, Type::Any, false, "None"},
                                  {"component_map", Kind::Positional, Type::Any, false, "None"},
                                  {"kwargs", Kind::VarKeywords}};
constexpr Param into_ir_params[] = {{"path_or_buf"}, {"component_map"}, {"kwargs", Kind::VarKeywords}};

Ref or_empty_dict(PyObject* value) {
  if (vl::check(PyObject_IsTrue(value))) return Ref::borrow(value);
  return vl::check(PyDict_New());
}

Ref read_into_ir(Context& context, PyObject* source, PyObject* component_map, PyObject* kwargs) {
  PyObject* module = context.module();
  Ref content = vl::call_method(source, VL_ID("read"));
  Ref lines_fn = vl::global(module, VL_ID("_iter_relevant_lines"));
  Ref lines;
  if (own_relevant_lines(lines_fn.get())) {
    vl::check_argument("content", content.get(), Type::Str, false);
    lines = relevant_lines(module, content.get());
  } else {
    lines = call_foreign(lines_fn.get(), {content.get()});
  }
  if (kwargs != nullptr && vl::check(PyDict_Contains(kwargs, VL_ID("lines")))) {
    vl::raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "_parse_into_ir", VL_ID("lines"));
  }
  Ref builder = vl::global(module, VL_ID("_parse_into_ir"));
  if (own_parse_into_ir(builder.get())) return parse_into_ir_direct(context, lines.get(), component_map, kwargs);
  Ref call_args = vl::check(PyTuple_Pack(2, lines.get(), component_map));
  ++foreign_calls;
  Ref result = call_with(builder.get(), call_args.get(), kwargs);
  auto pair = unpack(result.get(), 2);
  return vl::check(PyTuple_Pack(2, pair[0].get(), pair[1].get()));
}

Ref read_ir(Context& context, PyObject* path_or_buf, PyObject* component_map, PyObject* kwargs) {
  PyObject* module = context.module();
  check_exact("component_map", component_map, &PyDict_Type, false);
  const bool is_path = PyUnicode_Check(path_or_buf) ||
                       vl::check(PyObject_IsInstance(path_or_buf, vl::global(module, VL_ID("Path")).get()));
  if (!is_path) return read_into_ir(context, path_or_buf, component_map, kwargs);

  Ref open = vl::getattr(vl::import("builtins").get(), VL_ID("open"));
  Ref file = vl::call(open.get(), {path_or_buf});
  Ref result;
  Ref failure;
  try {
    result = read_into_ir(context, file.get(), component_map, kwargs);
  } catch (const vl::PyErrSet&) {
    failure = Ref::steal(PyErr_GetRaisedException());
  }
  // Close the file in every case; a failure to close replaces the earlier
  // one, with the earlier one as its context, as a finally block would.
  try {
    vl::call_method(file.get(), VL_ID("close"));
  } catch (const vl::PyErrSet&) {
    Ref close_failure = Ref::steal(PyErr_GetRaisedException());
    vl::raise_chained(close_failure.get(), failure.get(), false);
  }
  if (failure) vl::reraise(failure.get());
  return result;
}

Ref parse_oc_spice_into_ir(PyObject* module, const Args& args) {
  Context context(module);
  return read_ir(context, args[0], args[1], args.varkw());
}

bool own_reader(PyObject* function);

Ref parse_oc_spice(PyObject* module, const Args& args) {
  check_exact("settings_keymap", args[1], &PyDict_Type, true);
  check_exact("component_map", args[2], &PyDict_Type, true);
  Ref settings_keymap = or_empty_dict(args[1]);
  Ref component_map = or_empty_dict(args[2]);
  Ref reader = vl::global(module, VL_ID("_parse_oc_spice_into_ir"));
  Ref pair;
  Context context(module);
  if (own_reader(reader.get())) {
    pair = read_ir(context, args[0], component_map.get(), args.varkw());
  } else {
    Ref call_args = vl::check(PyTuple_Pack(2, args[0], component_map.get()));
    ++foreign_calls;
    pair = call_with(reader.get(), call_args.get(), args.varkw());
  }
  auto ir_and_comments = unpack(pair.get(), 2);
  return call_global(module, "_recursive_netlist_from_ir",
                     {ir_and_comments[0].get(), settings_keymap.get(), ir_and_comments[1].get()});
}

constexpr vl::ModuleFunction entry_def{"parse_oc_spice", "Parse OC spice.", entry_params, parse_oc_spice};
constexpr vl::ModuleFunction into_ir_def{"_parse_oc_spice_into_ir", nullptr, into_ir_params, parse_oc_spice_into_ir};

bool own_reader(PyObject* function) { return vl::is_module_function<into_ir_def>(function); }

}  // namespace

void add_parse_oc_spice(PyObject* module) { vl::add_function<entry_def>(module); }
void add_parse_oc_spice_into_ir(PyObject* module) { vl::add_function<into_ir_def>(module); }

}  // namespace netreader
