// Lazy loading: placeholders that import a module (LazyModule) or fetch one
// attribute of a module (LazyCallable) at first use, a process-wide memo of
// them (CACHE), and attribute assignments queued for modules that are not
// loaded yet (SETATTR_CACHE).
//
// Module state lives in the module's dict and is read at every use, so a
// caller can replace CACHE, SETATTR_CACHE or the classes.
#include "common/classes.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"

namespace {

using vl::Args;
using vl::FunctionObject;
using vl::FunctionSpec;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// ---------------------------------------------------------------------------
// Shared steps

Ref import_module(PyObject* module_name) {
  // importlib.import_module is looked up at each load, as the loader does.
  Ref importlib = vl::import("importlib");
  Ref import_module = vl::getattr(importlib, VL_ID("import_module"));
  // An ImportError propagates from here before anything is stored, so a placeholder whose load
  // fails stays unloaded and the next use tries the import again.
  return vl::call(import_module, {module_name});
}

// Stores the loaded object in CACHE under the same key that lazy_module or lazy_callable used for
// the placeholder, so after the first load those functions hand out the real module or function
// instead of the placeholder.
void remember(FunctionObject* fn, PyObject* key, PyObject* value) {
  Ref cache = vl::global(fn, VL_ID("CACHE"));
  vl::check(PyObject_SetItem(cache.get(), key, value));
}

// Walks `path` (a sequence of names, a tuple when queued here) from `root`
// and assigns `value` to the last name.
void assign_path(PyObject* root, PyObject* path, PyObject* value) {
  // The path is copied to a tuple whatever sequence it is, so a list works as well; for example
  // root with path ("config", "show_function") reads root.config and then sets its show_function
  // attribute to value.
  Ref names = vl::check(PySequence_Tuple(path));
  const Py_ssize_t n = PyTuple_GET_SIZE(names.get());
  // An empty path leaves no name to assign, so it is refused before any attribute is read.
  if (n == 0) vl::raise(PyExc_IndexError, "empty attribute path");
  Ref target = Ref::borrow(root);
  for (Py_ssize_t i = 0; i + 1 < n; ++i) target = vl::getattr(target, PyTuple_GET_ITEM(names.get(), i));
  vl::setattr(target, PyTuple_GET_ITEM(names.get(), n - 1), value);
}

// Applies the assignments queued for `module_name`, in queue order, then
// drops the queue. Two threads may load one module at once: both apply the
// same assignments, and whichever comes second finds the entry gone.
void apply_queued_assignments(FunctionObject* fn, PyObject* module_name, PyObject* module) {
  Ref queue = vl::global(fn, VL_ID("SETATTR_CACHE"));
  // Nothing queued for this module: the queue is left untouched.
  if (vl::check(PySequence_Contains(queue.get(), module_name)) == 0) return;
  Ref assignments = vl::check(PyObject_GetItem(queue.get(), module_name));
  Ref items = vl::call_method(assignments, VL_ID("items"));
  // The items are copied into a list before any assignment runs, so assignments whose side effects
  // change the queued mapping cannot disturb this loop.
  Ref snapshot = vl::check(PySequence_List(items.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(snapshot.get(), i);
    // Each item must be a pair of path and value; otherwise TypeError is raised, the earlier
    // assignments stay applied and the queue entry stays in place.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      // The name may have been replaced on the placeholder by any object.
      Ref shown = PyUnicode_Check(module_name) ? Ref::borrow(module_name) : vl::check(PyObject_Str(module_name));
      vl::raise(PyExc_TypeError, "queued assignments of '%U' must map attribute paths to values", shown.get());
    }
    assign_path(module, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
  }
  // PyDict_Pop with no result pointer removes the key and treats a missing key as success, which
  // covers a second thread that removed it first.
  if (PyDict_Check(queue.get())) {
    vl::check(PyDict_Pop(queue.get(), module_name, nullptr));
    return;
  }
  // For any other mapping type, a KeyError from the deletion counts as already removed; every
  // other error propagates.
  if (PyObject_DelItem(queue.get(), module_name) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) vl::throw_error();
    PyErr_Clear();
  }
}

// ---------------------------------------------------------------------------
// LazyModule

constexpr Param lazy_module_init_params[] = {
    {"self"},
    {.name = "module_name", .type = Type::Str, .annotation = "str"},
};

// _module set to None is the not-loaded marker that unlazy and the fast attribute path both test.
Ref lazy_module_init(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  PyObject* module_name = args[1];
  vl::setattr(self, VL_ID("module_name"), module_name);
  vl::setattr(self, VL_ID("_module"), Py_None);
  vl::setattr(self, VL_ID("_delayed_attrs"), vl::check(PyDict_New()));
  return Ref::none();
}

constexpr FunctionSpec lazy_module_init_spec{"__init__", "LazyModule.__init__", "Lazily imported module.",
                                             lazy_module_init_params, lazy_module_init, nullptr, "None"};

constexpr Param self_only_params[] = {{"self"}};

// Returns the stored module once loaded; otherwise imports it, stores it on the placeholder,
// records it in CACHE and applies queued lazy_setattr assignments, in that order, so code run by
// those assignments that reaches this placeholder finds _module set and does not import again.
Ref lazy_module_unlazy(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  Ref loaded = vl::getattr(self, VL_ID("_module"));
  if (!loaded.is_none()) return loaded;
  Ref module_name = vl::getattr(self, VL_ID("module_name"));
  Ref module = import_module(module_name.get());
  vl::setattr(self, VL_ID("_module"), module);
  remember(fn, module_name.get(), module.get());
  apply_queued_assignments(fn, module_name.get(), module.get());
  // Read back from the attribute, so the caller gets whatever _module holds after the queued
  // assignments ran.
  return vl::getattr(self, VL_ID("_module"));
}

constexpr FunctionSpec lazy_module_unlazy_spec{"unlazy", "LazyModule.unlazy", nullptr, self_only_params,
                                               lazy_module_unlazy, nullptr, "ModuleType"};

constexpr Param getattr_params[] = {{"self"}, {.name = "item", .annotation = "Any"}};

// Python calls this only for names that ordinary lookup does not find; each such name loads the
// module first, and an AttributeError from the module reaches the caller unchanged.
Ref lazy_module_getattr(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  PyObject* item = args[1];
  Ref module = vl::call_method(self, VL_ID("unlazy"));
  return vl::getattr(module, item);
}

constexpr FunctionSpec lazy_module_getattr_spec{"__getattr__", "LazyModule.__getattr__", nullptr, getattr_params,
                                                lazy_module_getattr, nullptr, "Any"};

// ---------------------------------------------------------------------------
// LazyCallable

constexpr Param lazy_callable_init_params[] = {
    {"self"},
    {.name = "module_name", .type = Type::Str, .annotation = "str"},
    {.name = "function_name", .type = Type::Str, .annotation = "str"},
};

Ref lazy_callable_init(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  PyObject* module_name = args[1];
  PyObject* function_name = args[2];
  vl::setattr(self, VL_ID("module_name"), module_name);
  vl::setattr(self, VL_ID("function_name"), function_name);
  vl::setattr(self, VL_ID("_func"), Py_None);
  return Ref::none();
}

constexpr FunctionSpec lazy_callable_init_spec{"__init__", "LazyCallable.__init__", "Lazily callable function.",
                                               lazy_callable_init_params, lazy_callable_init, nullptr, "None"};

// A missing function raises AttributeError after the import and leaves _func None; unlike the
// module placeholder, no queued assignments are applied here.
Ref lazy_callable_unlazy(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  Ref loaded = vl::getattr(self, VL_ID("_func"));
  if (!loaded.is_none()) return loaded;
  Ref module_name = vl::getattr(self, VL_ID("module_name"));
  Ref function_name = vl::getattr(self, VL_ID("function_name"));
  Ref module = import_module(module_name.get());
  Ref function = vl::getattr(module, function_name);
  vl::setattr(self, VL_ID("_func"), function);
  // The same (module_name, function_name) tuple that lazy_callable uses as its CACHE key, so the
  // function replaces its placeholder there.
  Ref key = vl::check(PyTuple_Pack(2, module_name.get(), function_name.get()));
  remember(fn, key.get(), function.get());
  return vl::getattr(self, VL_ID("_func"));
}

constexpr FunctionSpec lazy_callable_unlazy_spec{"unlazy", "LazyCallable.unlazy", nullptr, self_only_params,
                                                 lazy_callable_unlazy, nullptr, "Callable"};

constexpr Param call_params[] = {
    {"self"},
    {.name = "args", .kind = Kind::VarArgs, .annotation = "Any"},
    {.name = "kwargs", .kind = Kind::VarKeywords, .annotation = "Any"},
};

// Arguments pass straight through to the fetched function.
Ref lazy_callable_call(FunctionObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // PyVectorcall_NARGS strips the offset flag from nargsf, leaving the positional count, which
  // includes self.
  const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  if (nargs < 1) {
    vl::raise(PyExc_TypeError, "LazyCallable.__call__() missing 1 required positional argument: 'self'");
  }
  PyObject* self = args[0];
  // Keyword values follow the positionals in the same array, so skipping self keeps them aligned
  // with kwnames; for placeholder(1, 2, x=3) the array is [self, 1, 2, 3] and the function
  // receives [1, 2, 3] with two positionals and kwnames ("x",).
  PyObject* const* call_args = args + 1;
  Ref function = vl::call_method(self, VL_ID("unlazy"));
  return vl::check(PyObject_Vectorcall(function.get(), call_args, nargs - 1, kwnames));
}

constexpr FunctionSpec lazy_callable_call_spec{"__call__", "LazyCallable.__call__",
                                               "Call the lazily imported function.", call_params, nullptr,
                                               lazy_callable_call, "Any"};

// ---------------------------------------------------------------------------
// Fast paths. A loaded placeholder is on every hot path of the system, so the
// two classes get C slots that do what the Python protocol would do (ordinary
// lookup, then __getattr__; __call__) without its detours: no AttributeError
// is raised and cleared on the way, no bound method or argument tuple is
// built for the method calls. They only act while the class's methods are
// the ones defined here; a subclass, or a class whose methods were replaced,
// goes through the ordinary protocol.

// Whether a class still has the methods defined here, remembered per class
// version: the interpreter gives a class a new version tag whenever one of
// its attributes changes, so the answer is looked up again only then.
struct MethodCheck {
  // Only one class is memoised per memo, so checking a different class, such as a subclass,
  // overwrites the entry and forces the next check of the first class to look again.
  PyTypeObject* type = nullptr;
  unsigned int version = 0;
  bool ours = false;
};

template <size_t N>
bool has_own_methods(PyTypeObject* type, MethodCheck& memo, const std::pair<PyObject*, const FunctionSpec*> (&methods)[N]) {
  // A version tag of 0 means the class has no valid tag, so such a memo never counts as a hit and
  // the lookup is redone.
  if (memo.type == type && memo.version != 0 && memo.version == type->tp_version_tag) return memo.ours;
  bool ours = true;
  // Each name is resolved through the class's MRO and must be the function built from its spec;
  // one mismatch makes the whole answer false.
  for (const auto& [name, spec] : methods) ours = ours && vl::is_function_of(_PyType_Lookup(type, name), *spec);
  memo = {type, type->tp_version_tag, ours};
  return ours;
}

// The loaded target stored in the instance attribute `slot`, or an empty
// Ref while it is not loaded. The instance's own attributes are read the way
// the ordinary lookup reads them, without materialising its __dict__.
Ref loaded_target(PyObject* self, PyObject* slot) {
  // The last argument suppresses AttributeError, so a null result with no error set means the
  // attribute is absent, while a null with an error set is a real failure.
  Ref target = Ref::steal(_PyObject_GenericGetAttrWithDict(self, slot, nullptr, 1));
  if (!target && PyErr_Occurred()) vl::throw_error();
  // An absent attribute and None both mean not loaded.
  if (!target || target.is_none()) return Ref();
  return target;
}

// Process-wide memos of the class checks; they hold no references.
MethodCheck lazy_module_methods_memo;
MethodCheck lazy_callable_methods_memo;

PyObject* lazy_module_getattro(PyObject* self, PyObject* name) {
  return vl::boundary([&]() -> Ref {
    // Ordinary lookup comes first, so module_name, unlazy and other real attributes never trigger
    // a load.
    PyObject* own = _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
    if (own != nullptr) return Ref::steal(own);
    if (PyErr_Occurred()) vl::throw_error();
    const std::pair<PyObject*, const FunctionSpec*> methods[] = {
        {VL_ID("unlazy"), &lazy_module_unlazy_spec}, {VL_ID("__getattr__"), &lazy_module_getattr_spec}};
    if (has_own_methods(Py_TYPE(self), lazy_module_methods_memo, methods)) {
      // With the original methods in place and the module loaded, the name is read straight off
      // the module, the same result __getattr__ would give through unlazy.
      if (Ref module = loaded_target(self, VL_ID("_module"))) return vl::getattr(module, name);
    }
    // Otherwise the class's current __getattr__ is found on the type and called with (self, name),
    // as the interpreter would call it.
    PyObject* hook = _PyType_Lookup(Py_TYPE(self), VL_ID("__getattr__"));
    if (hook == nullptr) {
      vl::raise(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
    }
    // The hook is borrowed from the type; holding a reference keeps it alive if the call replaces
    // the class attribute.
    Ref keep = Ref::borrow(hook);
    return vl::call(keep, {self, name});
  });
}

PyObject* lazy_callable_tp_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return vl::boundary([&]() -> Ref {
    const std::pair<PyObject*, const FunctionSpec*> methods[] = {
        {VL_ID("unlazy"), &lazy_callable_unlazy_spec}, {VL_ID("__call__"), &lazy_callable_call_spec}};
    if (has_own_methods(Py_TYPE(self), lazy_callable_methods_memo, methods)) {
      Ref function = loaded_target(self, VL_ID("_func"));
      // Not loaded yet: unlazy is called by name, so the first call imports, caches and stores the
      // function.
      if (!function) function = vl::call_method(self, VL_ID("unlazy"));
      return vl::check(PyObject_Call(function.get(), args, kwargs));
    }
    // Fallback path: the class's current __call__ is called with self placed in front of the
    // arguments, as a bound method call would pass them.
    PyObject* hook = _PyType_Lookup(Py_TYPE(self), VL_ID("__call__"));
    if (hook == nullptr) vl::raise(PyExc_TypeError, "'%.100s' object is not callable", Py_TYPE(self)->tp_name);
    Ref keep = Ref::borrow(hook);
    // A new tuple one longer than args, for example args (1, 2) becomes (self, 1, 2); each item
    // gets its own reference because the tuple steals them.
    Ref prepended = vl::check(PyTuple_New(PyTuple_GET_SIZE(args) + 1));
    PyTuple_SET_ITEM(prepended.get(), 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
      PyTuple_SET_ITEM(prepended.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    }
    return vl::check(PyObject_Call(keep.get(), prepended.get(), kwargs));
  });
}

// Assigning a type slot after the class exists needs PyType_Modified, which drops the class's
// lookup caches and version tag; the later tag change also makes has_own_methods check the class
// again.
void install_slot_getattro(PyObject* cls, getattrofunc slot) {
  reinterpret_cast<PyTypeObject*>(cls)->tp_getattro = slot;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(cls));
}

void install_slot_call(PyObject* cls, ternaryfunc slot) {
  reinterpret_cast<PyTypeObject*>(cls)->tp_call = slot;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(cls));
}

// ---------------------------------------------------------------------------
// Module functions

constexpr Param lazy_module_params[] = {{.name = "module_name", .type = Type::Str, .annotation = "str"}};

// One placeholder per module name: the first call stores a new LazyModule in CACHE, and later
// calls return whatever CACHE holds under that name, which is the module itself once it has been
// loaded.
Ref lazy_module(PyObject* module, const Args& args) {
  PyObject* module_name = args[0];
  Ref cache = vl::global(module, VL_ID("CACHE"));
  if (vl::check(PySequence_Contains(cache.get(), module_name)) == 0) {
    Ref cls = vl::global(module, VL_ID("LazyModule"));
    Ref placeholder = vl::call(cls, {module_name});
    vl::check(PyObject_SetItem(cache.get(), module_name, placeholder.get()));
  }
  // Read back from CACHE instead of returning the new placeholder, so the object stored under the
  // key is what every caller gets.
  return vl::check(PyObject_GetItem(cache.get(), module_name));
}

constexpr vl::ModuleFunction lazy_module_def{"lazy_module", "Lazily import a module.", lazy_module_params,
                                             lazy_module};

constexpr Param lazy_callable_params[] = {
    {.name = "module_name", .type = Type::Str, .annotation = "str"},
    {.name = "function_name", .type = Type::Str, .annotation = "str"},
};

Ref lazy_callable(PyObject* module, const Args& args) {
  PyObject* module_name = args[0];
  PyObject* function_name = args[1];
  // Keyed by the (module, function) tuple, so two functions of one module get separate
  // placeholders.
  Ref key = vl::check(PyTuple_Pack(2, module_name, function_name));
  Ref cache = vl::global(module, VL_ID("CACHE"));
  if (vl::check(PySequence_Contains(cache.get(), key.get())) == 0) {
    Ref cls = vl::global(module, VL_ID("LazyCallable"));
    Ref placeholder = vl::call(cls, {module_name, function_name});
    vl::check(PyObject_SetItem(cache.get(), key.get(), placeholder.get()));
  }
  return vl::check(PyObject_GetItem(cache.get(), key.get()));
}

constexpr vl::ModuleFunction lazy_callable_def{"lazy_callable", "Lazily import a function.", lazy_callable_params,
                                               lazy_callable};

constexpr Param lazy_import_params[] = {
    {.name = "module_name", .type = Type::Str, .annotation = "str"},
    {.name = "callables", .kind = Kind::VarArgs, .annotation = "str"},
};

// With no names this returns a module placeholder, with one name a single callable placeholder,
// and with several a list in the given order; for example lazy_import("m", "f", "g") gives
// placeholders for m.f and m.g.
Ref lazy_import(PyObject* module, const Args& args) {
  PyObject* module_name = args[0];
  PyObject* names = args.varargs();
  const Py_ssize_t count = PyTuple_GET_SIZE(names);
  // lazy_module and lazy_callable are looked up in the globals at each call, so replacements made
  // by a caller are the ones used.
  if (count == 0) return vl::call(vl::global(module, VL_ID("lazy_module")), {module_name});
  Ref make_callable = vl::global(module, VL_ID("lazy_callable"));
  if (count == 1) return vl::call(make_callable, {module_name, PyTuple_GET_ITEM(names, 0)});
  Ref placeholders = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref placeholder = vl::call(make_callable, {module_name, PyTuple_GET_ITEM(names, i)});
    vl::check(PyList_Append(placeholders.get(), placeholder.get()));
  }
  return placeholders;
}

constexpr vl::ModuleFunction lazy_import_def{"lazy_import", "Lazily import a module.", lazy_import_params,
                                             lazy_import, "Any"};

constexpr Param unlazy_params[] = {{.name = "obj", .annotation = "Any"}};

// Placeholders are recognised by the classes currently bound in the globals; any other object is
// returned as it is.
Ref unlazy(PyObject* module, const Args& args) {
  PyObject* obj = args[0];
  Ref module_class = vl::global(module, VL_ID("LazyModule"));
  Ref callable_class = vl::global(module, VL_ID("LazyCallable"));
  if (vl::check(PyObject_IsInstance(obj, module_class.get())) ||
      vl::check(PyObject_IsInstance(obj, callable_class.get()))) {
    return vl::call_method(obj, VL_ID("unlazy"));
  }
  return Ref::borrow(obj);
}

constexpr vl::ModuleFunction unlazy_def{"unlazy", "Get the underlying object of a lazy import.", unlazy_params,
                                        unlazy, "Any"};

constexpr Param lazy_setattr_params[] = {
    {.name = "module_with_attrs", .type = Type::Str, .annotation = "str"},
    {.name = "value", .annotation = "Any"},
};

Ref lazy_setattr(PyObject* module, const Args& args) {
  PyObject* module_with_attrs = args[0];
  PyObject* value = args[1];
  // Only the first dotted segment names the module; for example "tavrix.config.show_function"
  // becomes module "tavrix" and path ("config", "show_function").
  Ref parts = vl::check(PyUnicode_Split(module_with_attrs, VL_ID("."), -1));
  const Py_ssize_t n = PyList_GET_SIZE(parts.get());
  // Text without a dot has no attribute to set, so the call does nothing.
  if (n < 2) return Ref::none();
  PyObject* module_name = PyList_GET_ITEM(parts.get(), 0);
  Ref path = vl::check(PyList_GetSlice(parts.get(), 1, n));
  Ref path_tuple = vl::check(PyList_AsTuple(path.get()));

  Ref sys = vl::global(module, VL_ID("sys"));
  Ref modules = vl::getattr(sys, VL_ID("modules"));
  // A module already in sys.modules is assigned at once, and nothing is queued.
  if (Ref loaded = vl::dict_get(modules, module_name)) {
    assign_path(loaded.get(), path_tuple.get(), value);
    return Ref::none();
  }
  Ref queue = vl::global(module, VL_ID("SETATTR_CACHE"));
  // Otherwise the value is queued under the module name, keyed by its path tuple, so a later call
  // for the same path replaces the earlier value; the queue is applied only when a LazyModule of
  // that name loads.
  if (vl::check(PySequence_Contains(queue.get(), module_name)) == 0) {
    vl::check(PyObject_SetItem(queue.get(), module_name, vl::check(PyDict_New()).get()));
  }
  Ref assignments = vl::check(PyObject_GetItem(queue.get(), module_name));
  vl::check(PyObject_SetItem(assignments.get(), path_tuple.get(), value));
  return Ref::none();
}

constexpr vl::ModuleFunction lazy_setattr_def{"lazy_setattr", "Lazily set an attribute on a LazyModule.",
                                              lazy_setattr_params, lazy_setattr, "None"};

// ---------------------------------------------------------------------------

void exec_lazy(PyObject* module) {
  vl::set_global(module, "sys", vl::import("sys"));
  vl::set_global(module, "Callable", vl::getattr(vl::import("collections.abc"), "Callable"));
  vl::set_global(module, "ModuleType", vl::getattr(vl::import("types"), "ModuleType"));
  vl::set_global(module, "Any", vl::getattr(vl::import("typing"), "Any"));

  // Each execution of the module starts with empty CACHE and SETATTR_CACHE dicts.
  vl::set_global(module, "CACHE", vl::check(PyDict_New()));
  vl::set_global(module, "SETATTR_CACHE", vl::check(PyDict_New()));
  vl::set_all(module, {"lazy_import", "lazy_setattr", "unlazy"});

  Ref lazy_module_class = vl::make_plain_class(
      module, {"LazyModule", "A class to lazily import modules.",
               {&lazy_module_init_spec, &lazy_module_unlazy_spec, &lazy_module_getattr_spec}});
  // The slot is installed before the class is published, so every LazyModule gets the fast
  // attribute path.
  install_slot_getattro(lazy_module_class.get(), lazy_module_getattro);
  vl::set_global(module, "LazyModule", lazy_module_class);

  Ref lazy_callable_class = vl::make_plain_class(
      module, {"LazyCallable", "A class to lazily call a function.",
               {&lazy_callable_init_spec, &lazy_callable_unlazy_spec, &lazy_callable_call_spec}});
  // The same applies to LazyCallable, which gets the fast call slot before it is published.
  install_slot_call(lazy_callable_class.get(), lazy_callable_tp_call);
  vl::set_global(module, "LazyCallable", lazy_callable_class);

  vl::add_function<lazy_import_def>(module);
  vl::add_function<lazy_module_def>(module);
  vl::add_function<lazy_callable_def>(module);
  vl::add_function<unlazy_def>(module);
  vl::add_function<lazy_setattr_def>(module);
}

}  // namespace

VL_MODULE(lazy, "Lazy module imports.", exec_lazy)
