// The module frame: multi-phase initialisation, module functions, globals
// read at call time, lazy bindings and `__all__`.
//
// A module is written as:
//
//   constexpr vl::Param lazy_module_params[] = {{"module_name", vl::Kind::Positional, vl::Type::Str}};
//   vl::Ref lazy_module(PyObject* module, const vl::Args& args) { ... }
//   constexpr vl::ModuleFunction lazy_module_def{"lazy_module", "Lazily import a module.",
//                                                lazy_module_params, lazy_module};
//   void exec_lazy(PyObject* module) { vl::add_function<lazy_module_def>(module); ... }
//   VL_MODULE(lazy, "Lazy module imports.", exec_lazy)
#pragma once

#include "common/function.hpp"
#include "common/params.hpp"

#include <initializer_list>

namespace vl {

using ModuleBody = Ref (*)(PyObject* module, const Args& args);

struct ModuleFunction {
  const char* name;
  const char* doc;  // nullptr: no docstring
  std::span<const Param> params;
  ModuleBody body;
  const char* returns = nullptr;  // the result's annotation text, or nullptr
};

namespace detail {
PyObject* add_module_function(PyObject* module, const ModuleFunction& def, PyCFunctionFast trampoline);
PyObject* add_annotated_module_function(PyObject* module, const ModuleFunction& def, vectorcallfunc call);
const Signature& module_signature(const ModuleFunction& def);
int exec_module(PyObject* module, const char* short_name, bool* executed, void (*body)(PyObject*));

constexpr bool declares_annotations(const ModuleFunction& def) {
  if (def.returns != nullptr) return true;
  for (const Param& p : def.params) {
    if (p.annotation != nullptr) return true;
  }
  return false;
}
}  // namespace detail

// The C entry point of a module function: parse against the declared
// parameters, then run the body with the module object.
template <const ModuleFunction& Def>
PyObject* module_function_trampoline(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return boundary([&] {
    Args parsed(detail::module_signature(Def), args, static_cast<size_t>(nargs), kwnames);
    return Def.body(module, parsed);
  });
}

// The same entry point for the function object of an annotated module
// function: the object holds its parsed signature and its module.
template <const ModuleFunction& Def>
PyObject* module_function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* fn = reinterpret_cast<FunctionObject*>(callable);
  return boundary([&] {
    CallDepthGuard depth(" while calling a Python object");
    Args parsed(*fn->signature, args, nargsf, kwnames);
    return Def.body(fn->owner, parsed);
  });
}

// Adds the module function `Def` and returns it (borrowed). Its `__doc__` is
// exactly the docstring, `inspect.signature` shows the parameter table, and
// `__module__` is the module's name. A function that declares annotations
// is a function object (function.hpp), which carries them as a Python
// function does; one without is a `PyCFunction`.
template <const ModuleFunction& Def>
PyObject* add_function(PyObject* module) {
  if constexpr (detail::declares_annotations(Def)) {
    return detail::add_annotated_module_function(module, Def, module_function_vectorcall<Def>);
  } else {
    return detail::add_module_function(
        module, Def, reinterpret_cast<PyCFunctionFast>(reinterpret_cast<void (*)()>(module_function_trampoline<Def>)));
  }
}

// Whether `obj` is the function that `add_function<Def>` made, so that a
// module body may call its C++ directly while the binding is unchanged (a
// replaced binding is called through Python, as late binding requires).
template <const ModuleFunction& Def>
bool is_module_function(PyObject* obj) {
  if (obj == nullptr) return false;
  if (is_function(obj)) return reinterpret_cast<FunctionObject*>(obj)->vectorcall == module_function_vectorcall<Def>;
  return PyCFunction_Check(obj) &&
         PyCFunction_GET_FUNCTION(obj) ==
             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_function_trampoline<Def>));
}
template <const ModuleFunction& Def>
bool is_module_function(Borrowed obj) {
  return is_module_function<Def>(obj.get());
}

// A module-level name, read at each use so that callers and tests can replace it.
Ref global(PyObject* module, PyObject* name);
inline Ref global(Borrowed module, Borrowed name) { return global(module.get(), name.get()); }
// The module-level callable `name`, read at this use, called with `args`.
inline Ref call_global(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args = {}) {
  return call(global(module, name).get(), args);
}
inline Ref call_global(Borrowed module, Borrowed name, std::initializer_list<Borrowed> args = {}) {
  return call(global(module.get(), name.get()), args);
}
void set_global(PyObject* module, const char* name, PyObject* value);
inline void set_global(Borrowed module, const char* name, Borrowed value) {
  set_global(module.get(), name, value.get());
}

// Binds `binding` to `lazy_import(target)` or `lazy_import(target, attribute)`
// of the lazy-loading module. Nothing of `target` is imported.
void bind_lazy(PyObject* module, const char* binding, const char* target, const char* attribute = nullptr);

void set_all(PyObject* module, std::initializer_list<const char*> names);

// `from source import names...`: binds each name to that module's attribute.
void import_from(PyObject* module, const char* source, std::initializer_list<const char*> names);

// log().<level>(text) through the module's `log` binding, the logger asked
// anew for every line.
void log(PyObject* module, PyObject* level, PyObject* text);
inline void log(Borrowed module, Borrowed level, Borrowed text) { log(module.get(), level.get(), text.get()); }

}  // namespace vl

// Defines the module's init function. The exec body runs once per process;
// a second execution (a re-import after removal from sys.modules, a reload)
// is refused, since module state lives in the process.
#define VL_MODULE(short_name, doc, exec_body)                                                      \
  namespace {                                                                                      \
  bool short_name##_executed = false;                                                              \
  int short_name##_exec(PyObject* module) {                                                        \
    return ::vl::detail::exec_module(module, #short_name, &short_name##_executed, exec_body);      \
  }                                                                                                \
  PyModuleDef_Slot short_name##_slots[] = {                                                        \
      {Py_mod_exec, reinterpret_cast<void*>(short_name##_exec)},                                   \
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                  \
      {Py_mod_gil, Py_MOD_GIL_USED},                                                               \
      {0, nullptr},                                                                                \
  };                                                                                               \
  PyModuleDef vl_module_definition_##short_name = {                                                \
      PyModuleDef_HEAD_INIT, "vorlane.core." #short_name, doc, 0, nullptr, short_name##_slots,     \
      nullptr, nullptr, nullptr,                                                                   \
  };                                                                                               \
  }                                                                                                \
  PyMODINIT_FUNC PyInit_##short_name() { return PyModuleDef_Init(&vl_module_definition_##short_name); }
