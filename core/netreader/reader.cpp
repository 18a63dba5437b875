// The reader's entry: a file path or an open text buffer in, the netlist
// mappings out. The file opened here is closed whatever happens.
#include "netreader/netreader.hpp"

namespace netreader {

namespace {

constexpr Param entry_params[] = {
    {.name = "path_or_buf", .annotation = "str | Path"},
    {.name = "settings_keymap", .default_text = "None", .annotation = "dict[str, Any] | None"},
    {.name = "component_map", .default_text = "None", .annotation = "dict[str, Any] | None"},
    {.name = "kwargs", .kind = Kind::VarKeywords, .annotation = "Any"},
};
constexpr Param into_ir_params[] = {
    {.name = "path_or_buf", .annotation = "str | Path | TextIOWrapper"},
    {"component_map"},
    {"kwargs", Kind::VarKeywords},
};

// A falsy mapping (None or an empty dict) stands for a new empty dict.
Ref or_empty_dict(Borrowed value) {
  if (vl::truthy(value)) return Ref::borrow(value.get());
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
ReadIr read_into_ir(Context& context, Borrowed source, Borrowed component_map, Borrowed kwargs, bool keep_fields) {
  PyObject* module = context.module();
  Ref content = vl::call_method(source, VL_ID("read"));
  // The builder is read before the lines are made, as a call reads its callee first.
  Ref builder = vl::global(module, VL_ID("_parse_into_ir"));
  Ref lines_fn = vl::global(module, VL_ID("_iter_relevant_lines"));
  Ref lines;
  if (own_relevant_lines(lines_fn)) {
    check_argument("content", content, Type::Str);
    lines = relevant_lines(module, content);
  } else {
    lines = vl::call(lines_fn, {content});
  }
  if (kwargs.get() != nullptr && vl::check(PyDict_Contains(kwargs.get(), VL_ID("lines")))) {
    vl::raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "_parse_into_ir", VL_ID("lines"));
  }
  if (own_parse_into_ir(builder)) {
    return {parse_into_ir_direct(context, lines, component_map, kwargs, keep_fields), {}};
  }
  Ref call_args = vl::check(PyTuple_Pack(2, lines.get(), component_map.get()));
  Ref result = call_with(builder, call_args, kwargs);
  auto pair = unpack(result, 2);
  return {std::nullopt, vl::check(PyTuple_Pack(2, pair[0].get(), pair[1].get()))};
}

// A text or a pathlib.Path (or a subclass of it) is a path; anything else a buffer.
bool is_path(Context& context, Borrowed path_or_buf) {
  if (PyUnicode_Check(path_or_buf.get())) return true;
  Ref path_type = vl::global(context.module(), VL_ID("Path"));
  return vl::check(PyObject_IsInstance(path_or_buf.get(), path_type.get())) == 1;
}

ReadIr read_ir(Context& context, Borrowed path_or_buf, Borrowed component_map, Borrowed kwargs, bool keep_fields) {
  check_exact("component_map", component_map, &PyDict_Type, false);
  if (!is_path(context, path_or_buf)) return read_into_ir(context, path_or_buf, component_map, kwargs, keep_fields);

  Ref open = vl::getattr(vl::import("builtins"), VL_ID("open"));
  Ref file = vl::call(open, {path_or_buf});
  std::optional<ReadIr> result;
  // Close the file in every case; a failure to close replaces the earlier
  // one, with the earlier one as its context, as a finally block would.
  vl::run_finally([&] { result = read_into_ir(context, file, component_map, kwargs, keep_fields); },
                  [&] { vl::call_method(file, VL_ID("close")); });
  return std::move(*result);
}

Ref parse_oc_spice_into_ir(PyObject* module, const Args& args) {
  PyObject* path_or_buf = args[0];
  PyObject* component_map = args[1];
  PyObject* kwargs = args.varkw();
  Context context(module);
  ReadIr read = read_ir(context, path_or_buf, component_map, kwargs, false);
  return pair_of(read);
}

constexpr vl::ModuleFunction into_ir_def{"_parse_oc_spice_into_ir", nullptr, into_ir_params, parse_oc_spice_into_ir,
                                         "tuple[dict[int, Any], dict[int, Any]]"};

Ref parse_oc_spice(PyObject* module, const Args& args) {
  PyObject* path_or_buf = args[0];
  PyObject* settings_keymap = args[1];
  PyObject* component_map = args[2];
  PyObject* kwargs = args.varkw();
  check_exact("settings_keymap", settings_keymap, &PyDict_Type, true);
  check_exact("component_map", component_map, &PyDict_Type, true);
  Ref keymap = or_empty_dict(settings_keymap);
  Ref components = or_empty_dict(component_map);
  Context context(module);
  Ref reader = vl::global(module, VL_ID("_parse_oc_spice_into_ir"));
  ReadIr read;
  if (vl::is_module_function<into_ir_def>(reader)) {
    read = read_ir(context, path_or_buf, components, kwargs, true);
  } else {
    Ref call_args = vl::check(PyTuple_Pack(2, path_or_buf, components.get()));
    read.pair = call_with(reader, call_args, kwargs);
  }
  if (read.ir && own_recursive_netlist(context.bindings[Name::recursive_netlist_from_ir])) {
    return netlists_of(context, *read.ir, keymap);
  }
  auto ir_and_comments = unpack(pair_of(read), 2);
  Ref assembly = context.bindings[Name::recursive_netlist_from_ir];
  return vl::call(assembly, {ir_and_comments[0], keymap, ir_and_comments[1]});
}

constexpr vl::ModuleFunction entry_def{"parse_oc_spice", "Parse OC spice.", entry_params, parse_oc_spice,
                                       "dict[str, Any]"};

}  // namespace

void add_parse_oc_spice(PyObject* module) { vl::add_function<entry_def>(module); }
void add_parse_oc_spice_into_ir(PyObject* module) { vl::add_function<into_ir_def>(module); }

}  // namespace netreader
