#include "common/module.hpp"

#include "common/gil.hpp"

#include <deque>
#include <map>
#include <string>

namespace vl {

namespace detail {

namespace {
// Method tables and their docstrings must outlive the function objects that
// point at them: they live for the process, like the module's state.
std::deque<PyMethodDef>& method_defs() {
  static std::deque<PyMethodDef> defs;
  return defs;
}
std::deque<std::string>& method_docs() {
  static std::deque<std::string> docs;
  return docs;
}
// The descriptions of module functions made as function objects, which point
// at them for their whole life.
std::deque<FunctionSpec>& function_specs() {
  static auto* specs = new std::deque<FunctionSpec>();
  return *specs;
}
// Signatures hold Python objects, so they are never destroyed: a C++ static
// destructor would run after the interpreter has gone.
std::map<const ModuleFunction*, Signature>& signatures() {
  static auto* table = new std::map<const ModuleFunction*, Signature>();
  return *table;
}
}  // namespace

const Signature& module_signature(const ModuleFunction& def) {
  auto& table = signatures();
  auto found = table.find(&def);
  if (found != table.end()) return found->second;
  return table.try_emplace(&def, def.name, def.params).first->second;
}

PyObject* add_module_function(PyObject* module, const ModuleFunction& def, PyCFunctionFast trampoline) {
  const Signature& sig = module_signature(def);
  // "name(sig)\n--\n\n" gives the function its __text_signature__.
  std::string doc = std::string(def.name) + sig.text("$module") + "\n--\n\n" + (def.doc ? def.doc : "");
  method_docs().push_back(std::move(doc));
  method_defs().push_back(PyMethodDef{def.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline)),
                                      METH_FASTCALL | METH_KEYWORDS, method_docs().back().c_str()});
  Ref module_name = getattr(module, VL_ID("__name__"));
  Ref function = check(PyCMethod_New(&method_defs().back(), module, module_name.get(), nullptr));
  check(PyModule_AddObjectRef(module, def.name, function.get()));
  return function.get();
}

PyObject* add_annotated_module_function(PyObject* module, const ModuleFunction& def, vectorcallfunc call) {
  function_specs().push_back(FunctionSpec{def.name, def.name, def.doc, def.params, nullptr, nullptr, def.returns});
  Ref function = make_module_function(function_specs().back(), module, call);
  check(PyModule_AddObjectRef(module, def.name, function.get()));
  return function.get();
}

int exec_module(PyObject* module, const char* short_name, bool* executed, void (*body)(PyObject*)) {
  // A sub-interpreter that shares the main one's lock (a legacy one) gets
  // past the declaration that sub-interpreters are not supported, which
  // only isolated ones check. Refused before anything is touched, so that
  // the main interpreter may still import the module.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError, "module vorlane.core.%s does not support loading in subinterpreters", short_name);
    return -1;
  }
  if (*executed) {
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 short_name);
    return -1;
  }
  int status = boundary_status([&] {
    init_function_type();
    watch_interpreter_exit();
    body(module);
  });
  if (status == 0) *executed = true;
  return status;
}

}  // namespace detail

Ref global(PyObject* module, PyObject* name) {
  PyObject* globals = check_borrowed(PyModule_GetDict(module));
  Ref value = dict_get(globals, name);
  if (!value) raise(PyExc_NameError, "name '%U' is not defined", name);
  return value;
}

void set_global(PyObject* module, const char* name, PyObject* value) {
  check(PyModule_AddObjectRef(module, name, value));
}

void bind_lazy(PyObject* module, const char* binding, const char* target, const char* attribute) {
  Ref lazy = import("vorlane.core.lazy");
  Ref lazy_import = getattr(lazy.get(), "lazy_import");
  Ref target_name = str(target);
  Ref placeholder = attribute ? call(lazy_import.get(), {target_name.get(), str(attribute).get()})
                              : call(lazy_import.get(), {target_name.get()});
  set_global(module, binding, placeholder.get());
}

void set_all(PyObject* module, std::initializer_list<const char*> names) {
  Ref all = check(PyList_New(0));
  for (const char* name : names) check(PyList_Append(all.get(), str(name).get()));
  set_global(module, "__all__", all.get());
}

void import_from(PyObject* module, const char* source, std::initializer_list<const char*> names) {
  Ref imported = import(source);
  for (const char* name : names) set_global(module, name, getattr(imported.get(), name).get());
}

void log(PyObject* module, PyObject* level, PyObject* text) {
  Ref logger = call(global(module, VL_ID("log")).get());
  call_method(logger.get(), level, {text});
}

}  // namespace vl
