// A function-like object for module functions, methods and callables the
// system hands out.
//
// It behaves as a Python function does: its `__name__`, `__qualname__`,
// `__module__`, `__doc__`, `__annotations__`, `__annotate__`, `__dict__` and
// `__wrapped__` are settable, it binds as a method, `functools.wraps` /
// `update_wrapper` and `inspect.signature` accept it, `copy` and `deepcopy`
// give the object itself and `pickle` saves it by reference (module and
// qualified name). The body is C++; the object carries the globals of the
// module that made it (`__globals__`, read at every call, never cached) and
// one optional `data` object for per-object state.
//
// Annotations are texts, declared on the parameters (`Param::annotation`) and
// the result (`FunctionSpec::returns`). As on a 3.14 function, `__annotate__`
// is a callable giving them (or None when nothing is declared) and
// `__annotations__` is computed from it on first read and cached; setting
// `__annotate__` to a callable drops that cache, setting `__annotations__`
// makes `__annotate__` None. Wrapping works in both directions on 3.13 and
// 3.14, whichever of the two `functools.wraps` copies.
//
// Introspection sees it as a Python function of its module: `__code__`
// declares the parameters (a code object that is never run), `__defaults__`
// and `__kwdefaults__` hold the defaults and `__globals__` is the module's
// dict. So `inspect.signature` builds its signature as it builds a Python
// function's (annotated from `__annotations__`, following `__wrapped__` or
// not, honouring a `__signature__` set on it), and `eval_str` and
// `typing.get_type_hints` resolve the annotation texts in the module.
#pragma once

#include "common/params.hpp"

namespace vl {

struct FunctionObject;

// The parsed form: arguments are checked against the declared parameters.
using FunctionBody = Ref (*)(FunctionObject* self, const Args& args);
// The raw form: arguments are passed through unparsed (vectorcall protocol).
using RawFunctionBody = Ref (*)(FunctionObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

struct FunctionSpec {
  const char* name;
  const char* qualname;
  const char* doc;  // nullptr: no docstring
  std::span<const Param> params;
  FunctionBody body = nullptr;
  RawFunctionBody raw_body = nullptr;
  const char* returns = nullptr;  // the result's annotation text, or nullptr
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionSpec* spec;
  Signature* signature;  // owned
  PyObject* globals;     // the defining module's dict
  PyObject* data;        // per-object state of the body, or NULL
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;  // cached `__annotations__`, or NULL
  PyObject* dict;
  PyObject* weakrefs;
  PyObject* annotate;  // NULL: the declared annotations; else None or a callable
  PyObject* owner;     // the module object of a module function, else NULL
  PyObject* code;      // `__code__`, made on first read, or NULL
};

// Readies the type in this extension; called by the module frame.
void init_function_type();
bool is_function(PyObject* obj);
// Whether `obj` (may be null) is a function object made for `spec`: a
// method or function of ours that nobody has replaced.
bool is_function_of(PyObject* obj, const FunctionSpec& spec);

// A new function object for `spec`, defined in `module`.
Ref make_function(const FunctionSpec& spec, PyObject* module, PyObject* data = nullptr);
inline Ref make_function(const FunctionSpec& spec, Borrowed module, Borrowed data = nullptr) {
  return make_function(spec, module.get(), data.get());
}

// A function object whose calls go straight to `call` (which parses against
// `fn->signature` and runs the body with `fn->owner`, the module): what
// `add_function` makes of a module function that declares annotations.
Ref make_module_function(const FunctionSpec& spec, PyObject* module, vectorcallfunc call);

// Replaces the default of the function object's parameter `name`, as
// assigning `__defaults__` does (Signature::set_default): for defaults known
// only when the module is made, such as values read from the settings.
void set_default(Borrowed function, const char* name, Borrowed value, Borrowed shown = nullptr);

// A module-level name read at call time, as a Python function reads its globals.
Ref global(FunctionObject* fn, PyObject* name);

}  // namespace vl
