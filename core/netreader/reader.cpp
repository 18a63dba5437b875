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

// What the IR stage gave: the IR the module's own builder made, or the pair
// (IR mapping, comments mapping) a replaced stage returned.
struct ReadIr {
  std::optional<Ir> ir;
  Ref pair;
};

Ref pair_of(ReadIr& read) {
  if (read.ir) return vl::check(PyTuple_Pack(2, read.ir->mapping(), read.ir->comments()));
  return read.pair;
}

// `keep_fields`: the IR goes on to the assembly, not to the caller.
ReadIr read_into_ir(Context& context, PyObject* source, PyObject* component_map, PyObject* kwargs, bool keep_fields) {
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
  if (own_parse_into_ir(builder.get())) {
    return {parse_into_ir_direct(context, lines.get(), component_map, kwargs, keep_fields), {}};
  }
  Ref call_args = vl::check(PyTuple_Pack(2, lines.get(), component_map));
  ++foreign_calls;
  Ref result = call_with(builder.get(), call_args.get(), kwargs);
  auto pair = unpack(result.get(), 2);
  return {std::nullopt, vl::check(PyTuple_Pack(2, pair[0].get(), pair[1].get()))};
}

ReadIr read_ir(Context& context, PyObject* path_or_buf, PyObject* component_map, PyObject* kwargs, bool keep_fields) {
  check_exact("component_map", component_map, &PyDict_Type, false);
  const bool is_path = PyUnicode_Check(path_or_buf) ||
                       vl::check(PyObject_IsInstance(path_or_buf, vl::global(context.module(), VL_ID("Path")).get()));
  if (!is_path) return read_into_ir(context, path_or_buf, component_map, kwargs, keep_fields);

  Ref open = vl::getattr(vl::import("builtins").get(), VL_ID("open"));
  Ref file = vl::call(open.get(), {path_or_buf});
  std::optional<ReadIr> result;
  Ref failure;
  try {
    result = read_into_ir(context, file.get(), component_map, kwargs, keep_fields);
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
  return std::move(*result);
}

Ref parse_oc_spice_into_ir(PyObject* module, const Args& args) {
  Context context(module);
  ReadIr read = read_ir(context, args[0], args[1], args.varkw(), false);
  return pair_of(read);
}

constexpr vl::ModuleFunction into_ir_def{"_parse_oc_spice_into_ir", nullptr, into_ir_params, parse_oc_spice_into_ir};

Ref parse_oc_spice(PyObject* module, const Args& args) {
  check_exact("settings_keymap", args[1], &PyDict_Type, true);
  check_exact("component_map", args[2], &PyDict_Type, true);
  Ref settings_keymap = or_empty_dict(args[1]);
  Ref component_map = or_empty_dict(args[2]);
  Context context(module);
  Ref reader = vl::global(module, VL_ID("_parse_oc_spice_into_ir"));
  ReadIr read;
  if (vl::is_module_function<into_ir_def>(reader.get())) {
    read = read_ir(context, args[0], component_map.get(), args.varkw(), true);
  } else {
    Ref call_args = vl::check(PyTuple_Pack(2, args[0], component_map.get()));
    ++foreign_calls;
    read.pair = call_with(reader.get(), call_args.get(), args.varkw());
  }
  if (read.ir && own_recursive_netlist(context.bindings[Name::recursive_netlist_from_ir].get())) {
    return netlists_of(context, *read.ir, settings_keymap.get());
  }
  auto ir_and_comments = unpack(pair_of(read).get(), 2);
  Ref assembly = context.bindings[Name::recursive_netlist_from_ir];
  return vl::call(assembly.get(), {ir_and_comments[0].get(), settings_keymap.get(), ir_and_comments[1].get()});
}

constexpr vl::ModuleFunction entry_def{"parse_oc_spice", "Parse OC spice.", entry_params, parse_oc_spice};

}  // namespace

void add_parse_oc_spice(PyObject* module) { vl::add_function<entry_def>(module); }
void add_parse_oc_spice_into_ir(PyObject* module) { vl::add_function<into_ir_def>(module); }

}  // namespace netreader
