// Schematic modules: a `.pic.yml` netlist file becomes a module holding one
// cell, named after the file, that builds the component from the netlist
// each time it is called. Importing only reads the text.
#include "imports.hpp"

namespace imports {
namespace {

// The cell's body: build the component from the netlist; a YAML constructor
// error becomes a SyntaxError raised from it.
Ref schematic_cell(vl::FunctionObject* fn, const Args&) {
  PyObject* path = fn->data;
  Ref ql = vl::global(fn, VL_ID("ql"));
  Ref read = vl::getattr(ql, VL_ID("read"));
  Ref component;
  Ref error = vl::capture_exception([&] { component = vl::call_method(read, VL_ID("from_yaml"), {path}); });
  if (!error) return component;
  Ref yaml = vl::global(fn, VL_ID("yaml"));
  Ref constructor = vl::getattr(yaml, VL_ID("constructor"));
  Ref constructor_error = vl::getattr(constructor, VL_ID("ConstructorError"));
  if (vl::check(PyObject_IsInstance(error.get(), constructor_error.get()))) {
    Ref syntax_error = vl::new_exception(PyExc_SyntaxError, "Syntax error in YAML netlist.");
    vl::raise_chained(syntax_error, error, true);
  }
  vl::reraise(error);
}

constexpr vl::FunctionSpec schematic_cell_spec{"func", "import_picyml.<locals>.func", nullptr, {}, schematic_cell};

constexpr Param import_picyml_params[] = {
    {"path"},
    {"module_name", Kind::Positional, Type::Str, true, "None"},
    {"reload", Kind::KeywordOnly, Type::Any, false, "False"},
};

Ref import_picyml(PyObject* module, const Args& args) {
  PyObject* path_arg = args[0];
  PyObject* given_name = args[1];
  const bool reload = vl::truthy(args[2]);
  Ref path = resolve(module, path_arg);
  Ref path_type = vl::global(module, VL_ID("Path"));
  Ref stem = vl::getattr(path, VL_ID("stem"));
  Ref schematic_name = vl::getattr(vl::call(path_type, {stem}), VL_ID("stem"));
  // With a replaced Path the stem may be any object; %U takes only a text.
  Ref shown_name = PyUnicode_Check(schematic_name.get()) ? schematic_name : vl::check(PyObject_Str(schematic_name.get()));
  Ref module_name = !Py_IsNone(given_name) && PyUnicode_GET_LENGTH(given_name) > 0
                        ? Ref::borrow(given_name)
                        : vl::check(PyUnicode_FromFormat("%U_picyml", shown_name.get()));

  Ref modules = sys_modules(module);
  if (!reload) {
    PyObject* found = nullptr;
    vl::check(PyMapping_GetOptionalItem(modules.get(), module_name.get(), &found));
    if (found) return Ref::steal(found);
  }
  Ref text = vl::call_method(path, VL_ID("read_text"));
  Ref schematic = vl::check(PyModule_NewObject(module_name.get()));
  vl::setattr(schematic, VL_ID("__doc__"), text);
  vl::setattr(schematic, VL_ID("__file__"), vl::check(PyObject_Str(path.get())));

  Ref func = vl::make_function(schematic_cell_spec, module, path);
  vl::setattr(func, VL_ID("__module__"), vl::getattr(schematic, VL_ID("__name__")));
  vl::setattr(func, VL_ID("__doc__"), text);
  vl::setattr(func, VL_ID("__name__"), schematic_name);
  vl::setattr(func, VL_ID("__qualname__"), schematic_name);
  Ref annotations = vl::check(PyDict_New());
  vl::check(PyDict_SetItem(annotations.get(), VL_ID("return"), Ref(vl::str("ql.Component")).get()));
  vl::setattr(func, VL_ID("__annotations__"), annotations);

  Ref ql = vl::global(module, VL_ID("ql"));
  Ref cell = vl::call_method(ql, VL_ID("cell"), {func});
  vl::setattr(schematic, schematic_name, cell);
  Ref registered_name = vl::getattr(schematic, VL_ID("__name__"));
  vl::check(PyObject_SetItem(modules.get(), registered_name.get(), schematic.get()));
  return schematic;
}

constexpr vl::ModuleFunction import_picyml_def{"import_picyml", nullptr, import_picyml_params, import_picyml};

}  // namespace

void init_schematics(PyObject* module) { vl::add_function<import_picyml_def>(module); }

}  // namespace imports
