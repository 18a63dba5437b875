// Cell names found by reading a Python file, without importing it: every
// line that matches the decorator pattern names the function defined on the
// line right after it. The patterns are the interpreter's regular
// expressions, used through the `re` module.
#include "imports.hpp"

namespace imports {
namespace {

// Matches any line whose first non-blank character is "@" and that contains "cell" anywhere after
// it, such as "  @cell" or "@gf.cell(cache=False)".
constexpr const char* kDecoratorPattern = R"(^\s*@.*cell.*)";
// Only a def at the very start of a line matches, so indented methods and "async def" give no
// name; group 1 is the identifier.
constexpr const char* kDefinitionPattern = R"(^def\s+(\w+))";

Ref compile(PyObject* module, const char* pattern) {
  Ref re = vl::global(module, VL_ID("re"));
  return vl::call_method(re, VL_ID("compile"), {vl::str(pattern)});
}

// The file's text split into lines, as str.splitlines splits them.
Ref read_lines(PyObject* path) {
  Ref text = vl::call_method(path, VL_ID("read_text"));
  return vl::call_method(text, VL_ID("splitlines"));
}

Ref find_decorator_lines_impl(PyObject* module, PyObject* path) {
  Ref pattern = compile(module, kDecoratorPattern);
  Ref match = vl::getattr(pattern, VL_ID("match"));
  Ref lines = read_lines(path);
  Ref numbers = vl::check(PyList_New(0));
  Ref iterator = vl::check(PyObject_GetIter(lines.get()));
  // Numbers are 1-based, so a decorator's number is also the 0-based index of the line after it,
  // which get_cells_from_regex relies on.
  Py_ssize_t number = 0;
  // PyIter_Next returns null both at the end and on an error; the check after the loop tells the
  // two apart.
  while (Ref line = Ref::steal(PyIter_Next(iterator.get()))) {
    ++number;
    if (!vl::call(match, {line}).is_none()) {
      vl::check(PyList_Append(numbers.get(), Ref(vl::check(PyLong_FromSsize_t(number))).get()));
    }
  }
  if (PyErr_Occurred()) vl::throw_error();
  return numbers;
}

constexpr Param path_params[] = {{"path"}};

Ref find_decorator_lines(PyObject* module, const Args& args) {
  PyObject* path = args[0];
  return find_decorator_lines_impl(module, path);
}

constexpr vl::ModuleFunction find_decorator_lines_def{"_find_decorator_lines", nullptr, path_params,
                                                      find_decorator_lines, "list[int]"};

Ref extract_function_name_impl(PyObject* module, PyObject* def_line) {
  Ref pattern = compile(module, kDefinitionPattern);
  Ref found = vl::call_method(pattern, VL_ID("match"), {def_line});
  // A line that is not a matching def yields "" rather than None.
  if (found.is_none()) return vl::str("");
  Ref group = vl::check(PyLong_FromLong(1));
  return vl::call_method(found, VL_ID("group"), {group});
}

constexpr Param extract_function_name_params[] = {{"def_line", Kind::Positional, Type::Str}};

Ref extract_function_name(PyObject* module, const Args& args) {
  PyObject* def_line = args[0];
  return extract_function_name_impl(module, def_line);
}

constexpr vl::ModuleFunction extract_function_name_def{"_extract_function_name", nullptr,
                                                       extract_function_name_params, extract_function_name, "str"};

Ref get_cells_from_regex(PyObject* module, const Args& args) {
  PyObject* path = args[0];
  Ref suffix = vl::getattr(path, VL_ID("suffix"));
  // The suffix must be exactly ".py": "cells.pyi" and "cells.PY" are both refused.
  if (!PyUnicode_Check(suffix.get()) || PyUnicode_CompareWithASCIIString(suffix.get(), ".py") != 0) {
    vl::raise(PyExc_ValueError, "Expected a Python file, got %R", path);
  }
  Ref find_lines = vl::global(module, VL_ID("_find_decorator_lines"));
  // While the global is still this module's own function, its body is called directly; a rebound
  // global is called through Python instead.
  Ref numbers = vl::is_module_function<find_decorator_lines_def>(find_lines.get())
                    ? find_decorator_lines_impl(module, path)
                    : vl::call(find_lines, {path});
  Ref lines = read_lines(path);
  const Py_ssize_t line_count = PyObject_Length(lines.get());
  if (line_count < 0) vl::throw_error();
  Ref names = vl::check(PyList_New(0));
  Ref number_iterator = vl::check(PyObject_GetIter(numbers.get()));
  while (Ref number = Ref::steal(PyIter_Next(number_iterator.get()))) {
    const Py_ssize_t index = PyLong_AsSsize_t(number.get());
    if (index == -1 && PyErr_Occurred()) vl::throw_error();
    Ref name;
    if (index >= line_count) {
      // A decorator on the last line decorates nothing: no name.
      name = vl::str("");
    } else {
      Ref line = vl::check(PySequence_GetItem(lines.get(), index));
      Ref extract = vl::global(module, VL_ID("_extract_function_name"));
      if (vl::is_module_function<extract_function_name_def>(extract.get())) {
        // The direct call checks that the argument is a str, as a call through Python would.
        vl::check_argument("def_line", line.get(), Type::Str, false);
        name = extract_function_name_impl(module, line.get());
      } else {
        name = vl::call(extract, {line});
      }
    }
    // One entry is added per decorator line, in file order, so names can repeat. With stacked
    // decorators "@cell" then "@cell_x" above a def, the first entry is "" because the line after
    // it is not a def.
    vl::check(PyList_Append(names.get(), name.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  Ref file_name = vl::getattr(path, VL_ID("name"));
  debug(module, vl::check(PyUnicode_FromFormat("%S: found cells with regex: %S", file_name.get(), names.get())).get());
  return names;
}

constexpr vl::ModuleFunction get_cells_from_regex_def{"get_cells_from_regex", nullptr, path_params,
                                                      get_cells_from_regex, "list[str]"};

}  // namespace

void init_cell_names(PyObject* module) {
  vl::add_function<get_cells_from_regex_def>(module);
  vl::add_function<find_decorator_lines_def>(module);
  vl::add_function<extract_function_name_def>(module);
}

}  // namespace imports
