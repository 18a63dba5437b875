// A function-like object for methods and callables the system hands out.
//
// Its `__name__`, `__qualname__`, `__module__`, `__doc__`, `__annotations__`,
// `__dict__` and `__wrapped__` are settable, it binds as a method like a
// Python function, and `functools.wraps` / `update_wrapper` and
// `inspect.signature` accept it. The body is C++; the object carries the
// globals of the module that made it (read at every call, never cached) and
// one optional `data` object for per-object state.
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
  PyObject* annotations;
  PyObject* dict;
  PyObject* weakrefs;
};

// Readies the type in this extension; called by the module frame.
void init_function_type();
bool is_function(PyObject* obj);

// A new function object for `spec`, defined in `module`.
Ref make_function(const FunctionSpec& spec, PyObject* module, PyObject* data = nullptr);

// A module-level name read at call time, as a Python function reads its globals.
Ref global(FunctionObject* fn, PyObject* name);

}  // namespace vl
