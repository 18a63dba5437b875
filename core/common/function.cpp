#include "common/function.hpp"

#include <vector>

namespace vl {

namespace {

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* fn = reinterpret_cast<FunctionObject*>(callable);
  return boundary([&] {
    CallDepthGuard depth(" while calling a Python object");
    if (fn->spec->raw_body) return fn->spec->raw_body(fn, args, nargsf, kwnames);
    Args parsed(*fn->signature, args, nargsf, kwnames);
    return fn->spec->body(fn, parsed);
  });
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fn->globals);
  Py_VISIT(fn->data);
  Py_VISIT(fn->name);
  Py_VISIT(fn->qualname);
  Py_VISIT(fn->module);
  Py_VISIT(fn->doc);
  Py_VISIT(fn->annotations);
  Py_VISIT(fn->dict);
  Py_VISIT(fn->annotate);
  Py_VISIT(fn->owner);
  Py_VISIT(fn->code);
  return 0;
}

int function_clear(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(fn->globals);
  Py_CLEAR(fn->data);
  Py_CLEAR(fn->name);
  Py_CLEAR(fn->qualname);
  Py_CLEAR(fn->module);
  Py_CLEAR(fn->doc);
  Py_CLEAR(fn->annotations);
  Py_CLEAR(fn->dict);
  Py_CLEAR(fn->annotate);
  Py_CLEAR(fn->owner);
  Py_CLEAR(fn->code);
  return 0;
}

void function_dealloc(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  PyObject_GC_UnTrack(self);
  if (fn->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  delete fn->signature;
  fn->signature = nullptr;
  PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// Binds like a Python function: through an instance it becomes a method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

int set_text(PyObject** slot, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

// ---------------------------------------------------------------------------
// Annotations, with the semantics of a 3.14 function.

// The declared annotations' callable: annotate(format) gives a new dict of
// the texts. Texts are what the VALUE, FORWARDREF and STRING formats all
// give for annotations kept unevaluated; other formats are not offered.
PyObject* annotate_declared(PyObject* pairs, PyObject* format) {
  return boundary([&]() -> Ref {
    const long requested = PyLong_AsLong(format);
    if (requested == -1 && PyErr_Occurred()) throw_error();
    if (requested < 1 || requested > 4) {
      PyErr_SetNone(PyExc_NotImplementedError);
      throw_error();
    }
    Ref annotations = check(PyDict_New());
    check(PyDict_MergeFromSeq2(annotations.get(), pairs, 1));
    return annotations;
  });
}

PyMethodDef annotate_def = {"__annotate__", annotate_declared, METH_O, nullptr};

const FunctionSpec& spec_of(PyObject* self) { return *reinterpret_cast<FunctionObject*>(self)->spec; }

Ref declared_annotations_of(PyObject* self) {
  const FunctionSpec& spec = spec_of(self);
  return declared_annotations(spec.params, spec.returns);
}

// The callable behind the declared annotations, made on first request.
Ref declared_annotate(PyObject* self) {
  const FunctionSpec& spec = spec_of(self);
  if (!declares_annotations(spec.params, spec.returns)) return Ref::none();
  Ref items = call_method(declared_annotations_of(self), VL_ID("items"));
  Ref pairs = check(PySequence_Tuple(items.get()));
  return check(PyCFunction_New(&annotate_def, pairs.get()));
}

// A slot of the object filled on its first read. Making the value may run
// Python code that fills the slot meanwhile; the first value stays.
template <class Make>
PyObject* made_once(PyObject*& slot, Make make) {
  return boundary([&]() -> Ref {
    Ref made = slot ? Ref() : make();
    if (slot == nullptr) slot = made.release();
    return Ref::borrow(slot);
  });
}

PyObject* get_annotate(PyObject* self, void*) {
  return made_once(reinterpret_cast<FunctionObject*>(self)->annotate, [&] { return declared_annotate(self); });
}

int set_annotate(PyObject* self, PyObject* value, void*) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
    return -1;
  }
  if (value != Py_None && !PyCallable_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
    return -1;
  }
  Py_XSETREF(fn->annotate, Py_NewRef(value));
  if (value != Py_None) Py_CLEAR(fn->annotations);
  return 0;
}

// The annotations, computed once: the declared ones, those of the callable
// set as `__annotate__` (called with the VALUE format), or an empty dict.
Ref annotations_of(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  if (fn->annotations != nullptr) return Ref::borrow(fn->annotations);
  Ref computed;
  if (fn->annotate == nullptr) {
    computed = declared_annotations_of(self);
  } else if (fn->annotate == Py_None) {
    computed = check(PyDict_New());
  } else {
    Ref value_format = check(PyLong_FromLong(1));
    computed = call(fn->annotate, {value_format});
    if (!PyDict_Check(computed.get())) {
      raise(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'", type_name(computed));
    }
  }
  if (fn->annotations == nullptr) fn->annotations = Py_NewRef(computed.get());
  return Ref::borrow(fn->annotations);
}

PyObject* get_annotations(PyObject* self, void*) {
  return boundary([&] { return annotations_of(self); });
}

int set_annotations(PyObject* self, PyObject* value, void*) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(fn->annotations, Py_XNewRef(value));
  Py_XSETREF(fn->annotate, Py_NewRef(Py_None));
  return 0;
}

// ---------------------------------------------------------------------------
// What introspection reads from a Python function. inspect builds the
// signature from these as it builds a Python function's: annotated from
// `__annotations__` (resolved against `__globals__` with eval_str), after
// `__wrapped__` unless told not to follow it, and a `__signature__` set on the
// object comes first.

bool is_positional(Kind kind) { return kind == Kind::PositionalOnly || kind == Kind::Positional; }

// The parameter names in a code object's order: positional, keyword-only,
// then *args and **kwargs.
Ref code_parameter_names(const Signature& sig) {
  const auto params = sig.params();
  Ref names = check(PyList_New(0));
  auto append = [&](auto wanted) {
    for (size_t i = 0; i < params.size(); ++i) {
      if (wanted(params[i].kind)) check(PyList_Append(names.get(), sig.name(i)));
    }
  };
  append(is_positional);
  append([](Kind kind) { return kind == Kind::KeywordOnly; });
  append([](Kind kind) { return kind == Kind::VarArgs; });
  append([](Kind kind) { return kind == Kind::VarKeywords; });
  return check(PyList_AsTuple(names.get()));
}

// The file of the module that made the function, as a def statement records it.
Ref defining_file(FunctionObject* fn) {
  Ref file = dict_get(fn->globals, VL_ID("__file__"));
  if (file && PyUnicode_Check(file.get())) return file;
  return str("<unknown>");
}

// A code object that declares the parameters as a def statement's would. It
// holds no code of ours and is never run: its body raises AssertionError, as
// every empty code object's does.
Ref declared_code(FunctionObject* fn) {
  const Signature& sig = *fn->signature;
  long positional = 0;
  long positional_only = 0;
  long keyword_only = 0;
  long flags = CO_OPTIMIZED | CO_NEWLOCALS;
  for (const Param& p : sig.params()) {
    switch (p.kind) {
      case Kind::PositionalOnly: ++positional_only; [[fallthrough]];
      case Kind::Positional: ++positional; break;
      case Kind::KeywordOnly: ++keyword_only; break;
      case Kind::VarArgs: flags |= CO_VARARGS; break;
      case Kind::VarKeywords: flags |= CO_VARKEYWORDS; break;
    }
  }
  auto number = [](long value) { return check(PyLong_FromLong(value)); };
  Ref names = code_parameter_names(sig);
  Ref empty = check(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", fn->spec->name, 0)));
  return call_kw(getattr(empty, VL_ID("replace")), {},
                 {{"co_argcount", number(positional)},
                  {"co_posonlyargcount", number(positional_only)},
                  {"co_kwonlyargcount", number(keyword_only)},
                  {"co_nlocals", number(static_cast<long>(PyTuple_GET_SIZE(names.get())))},
                  {"co_varnames", names},
                  {"co_flags", number(flags)},
                  {"co_qualname", str(fn->spec->qualname)},
                  {"co_filename", defining_file(fn)}});
}

PyObject* get_code(PyObject* self, void*) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  return made_once(fn->code, [&] { return declared_code(fn); });
}

// The defaults of the trailing positional parameters, as a def statement
// keeps them: a tuple, or None when there are none.
PyObject* get_defaults(PyObject* self, void*) {
  const Signature& sig = *reinterpret_cast<FunctionObject*>(self)->signature;
  return boundary([&]() -> Ref {
    const auto params = sig.params();
    std::vector<PyObject*> defaults;
    for (size_t i = 0; i < params.size(); ++i) {
      if (!is_positional(params[i].kind)) continue;
      if (PyObject* value = sig.shown_default(i)) {
        defaults.push_back(value);
      } else if (!defaults.empty()) {
        raise(PyExc_SystemError, "%s: required parameter '%s' follows one with a default", sig.display_name(),
              params[i].name);
      }
    }
    if (defaults.empty()) return Ref::none();
    return tuple_of(defaults.data(), defaults.size());
  });
}

// The defaults of the keyword-only parameters: a dict, or None when there are none.
PyObject* get_kwdefaults(PyObject* self, void*) {
  const Signature& sig = *reinterpret_cast<FunctionObject*>(self)->signature;
  return boundary([&]() -> Ref {
    const auto params = sig.params();
    Ref defaults = check(PyDict_New());
    for (size_t i = 0; i < params.size(); ++i) {
      PyObject* value = sig.shown_default(i);
      if (params[i].kind == Kind::KeywordOnly && value) check(PyDict_SetItem(defaults.get(), sig.name(i), value));
    }
    if (PyDict_GET_SIZE(defaults.get()) == 0) return Ref::none();
    return defaults;
  });
}

// Functions are saved by reference, as the interpreter saves its own: the
// qualified name, looked up in `__module__` when loaded. `copy` and
// `deepcopy` read the same answer as "the object itself".
PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// One static type per extension: each module links its own copy of this layer.
PyTypeObject function_type = [] {
  PyTypeObject t = static_type("vorlane.core.function", sizeof(FunctionObject));
  t.tp_dealloc = function_dealloc;
  t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  t.tp_repr = function_repr;
  t.tp_call = PyVectorcall_Call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_traverse = function_traverse;
  t.tp_clear = function_clear;
  t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  t.tp_methods = function_methods;
  t.tp_getset = function_getset;
  t.tp_members = function_members;
  t.tp_descr_get = function_descr_get;
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  return t;
}();

}  // namespace

void init_function_type() {
  if (function_type.tp_flags & Py_TPFLAGS_READY) return;
  check(PyType_Ready(&function_type));
}

bool is_function(PyObject* obj) { return Py_TYPE(obj) == &function_type; }

bool is_function_of(PyObject* obj, const FunctionSpec& spec) {
  return obj != nullptr && is_function(obj) && reinterpret_cast<FunctionObject*>(obj)->spec == &spec;
}

namespace {

Ref new_function(const FunctionSpec& spec, PyObject* module, PyObject* data, vectorcallfunc call) {
  init_function_type();
  auto* fn = PyObject_GC_New(FunctionObject, &function_type);
  if (fn == nullptr) throw_error();
  fn->vectorcall = call;
  fn->spec = &spec;
  fn->signature = nullptr;
  fn->globals = nullptr;
  fn->data = Py_XNewRef(data);
  fn->name = fn->qualname = fn->module = fn->doc = fn->annotations = fn->dict = fn->weakrefs = nullptr;
  fn->annotate = fn->owner = fn->code = nullptr;
  Ref owner = Ref::steal(reinterpret_cast<PyObject*>(fn));  // from here on, dealloc cleans up
  PyObject_GC_Track(owner.get());
  fn->signature = new Signature(spec.qualname, spec.params);
  fn->globals = Py_NewRef(check_borrowed(PyModule_GetDict(module)));
  fn->name = str(spec.name).release();
  fn->qualname = str(spec.qualname).release();
  fn->module = getattr(module, VL_ID("__name__")).release();
  fn->doc = spec.doc ? str(spec.doc).release() : Py_NewRef(Py_None);
  return owner;
}

}  // namespace

Ref make_function(const FunctionSpec& spec, PyObject* module, PyObject* data) {
  return new_function(spec, module, data, function_vectorcall);
}

Ref make_module_function(const FunctionSpec& spec, PyObject* module, vectorcallfunc call) {
  Ref function = new_function(spec, module, nullptr, call);
  reinterpret_cast<FunctionObject*>(function.get())->owner = Py_NewRef(module);
  return function;
}

void set_default(Borrowed function, const char* name, Borrowed value, Borrowed shown) {
  if (!is_function(function.get())) raise(PyExc_SystemError, "set_default: %s is not a function object", name);
  reinterpret_cast<FunctionObject*>(function.get())->signature->set_default(name, value.get(), shown.get());
}

Ref global(FunctionObject* fn, PyObject* name) {
  Ref value = dict_get(fn->globals, name);
  if (!value) raise(PyExc_NameError, "name '%U' is not defined", name);
  return value;
}

}  // namespace vl
