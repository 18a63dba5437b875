#include "common/errors.hpp"

#include "common/function.hpp"
#include "common/paths.hpp"
#include "common/statements.hpp"

#include <cerrno>
#include <utility>

namespace vl {

Ref catch_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
  return Ref::steal(PyErr_GetRaisedException());
}

Ref catch_exception(std::initializer_list<PyObject*> types) {
  for (PyObject* type : types) {
    if (PyErr_ExceptionMatches(type)) return Ref::steal(PyErr_GetRaisedException());
  }
  throw_error();
}

void reraise(PyObject* exc) {
  PyErr_SetRaisedException(Py_NewRef(exc));
  throw_error();
}

void raise_new(Borrowed exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw_error();
}

void raise_chained(PyObject* exc, PyObject* cause, bool explicit_cause) {
  if (cause != nullptr && cause != exc) {
    if (explicit_cause) {
      PyException_SetCause(exc, Py_NewRef(cause));  // also sets __suppress_context__
    }
    PyException_SetContext(exc, Py_NewRef(cause));
  }
  reraise(exc);
}

void raise_os_error(int error, Borrowed path) {
  // Named as open() names a path object: by its text.
  Ref text = check(PyOS_FSPath(path.get()));
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, text.get());
  throw_error();
}

void raise_os_error(int error, const std::string& path) { raise_os_error(error, paths::fs_text(path)); }

Ref new_exception(PyObject* type, const char* message) { return call(type, {str(message).get()}); }

void warn(PyObject* category, const char* message) { check(PyErr_WarnEx(category, message, 1)); }

void warn(PyObject* category, PyObject* message) {
  Ref warnings = import("warnings");
  Ref warn_function = getattr(warnings.get(), "warn");
  // From C, stack level 1 is the Python frame that called into us.
  Ref level = check(PyLong_FromLong(1));
  call(warn_function.get(), {message, category, level.get()});
}

namespace {

struct ContextObject {
  PyObject_HEAD
  ContextBody* body;
  bool entered;
  bool finished;
};

ContextObject* as_context(PyObject* self) { return reinterpret_cast<ContextObject*>(self); }

int context_traverse(PyObject* self, visitproc visit, void* arg) {
  const ContextBody* body = as_context(self)->body;
  return body ? body->traverse(Visit(visit, arg)) : 0;
}

// Lets go of the body, and so of everything it holds. The body is detached
// first: code its release runs may still reach this manager, which then
// behaves as one whose generator has finished.
int context_clear(PyObject* self) {
  delete std::exchange(as_context(self)->body, nullptr);
  return 0;
}

void context_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  context_clear(self);
  PyObject_GC_Del(self);
}

// The with-statement's entry: the body up to its yield.
Ref enter(ContextObject* cm) {
  // A generator-based context manager is good for one with-statement only.
  if (cm->entered || cm->body == nullptr) raise(PyExc_RuntimeError, "generator didn't yield");
  cm->entered = true;
  return cm->body->enter();
}

// The with-statement's exit with the block's exception `exc` (nullptr when
// none): whether the body swallowed it. The body runs handling `exc`, as a
// generator's code after its yield does when the exception is thrown in:
// anything it raises instead travels on, chained as Python chains it; `exc`
// raised again means "not handled", so the block's exception propagates
// unchanged with its traceback.
bool leave(ContextObject* cm, PyObject* exc) {
  if (cm->finished) raise(PyExc_RuntimeError, "generator didn't stop");
  cm->finished = true;
  if (cm->body == nullptr) return false;  // let go by the collector: nothing left to run
  bool swallow = false;
  Ref raised = capture_raised(exc, [&] { swallow = cm->body->exit(exc); });
  if (!raised) return swallow && exc != nullptr;
  if (raised.is(exc)) return false;
  reraise(raised);
}

PyObject* context_enter(PyObject* self, PyObject*) {
  return boundary([&] { return enter(as_context(self)); });
}

PyObject* context_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "__exit__ expected 3 arguments, got %zd", nargs);
    return nullptr;
  }
  PyObject* exc = args[1] == Py_None ? nullptr : args[1];
  return boundary([&] { return Ref::borrow(leave(as_context(self), exc) ? Py_True : Py_False); });
}

// A manager like `template_manager`, made from the same arguments.
Ref fresh_manager(PyObject* template_manager) {
  const ContextBody* made_from = as_context(template_manager)->body;
  std::unique_ptr<ContextBody> body = made_from ? made_from->fresh() : nullptr;
  if (!body) raise(PyExc_TypeError, "this context manager cannot decorate a function");
  return make_context_manager(std::move(body));
}

// A call of a decorated function: `with <fresh manager>: return func(...)`.
// Its data is the pair (the decorating manager, func).
Ref call_in_fresh_manager(FunctionObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Ref manager = fresh_manager(PyTuple_GET_ITEM(self->data, 0));
  ContextObject* cm = as_context(manager.get());
  enter(cm);
  PyObject* result = PyObject_Vectorcall(PyTuple_GET_ITEM(self->data, 1), args, nargsf, kwnames);
  if (result != nullptr) {
    Ref kept = Ref::steal(result);
    leave(cm, nullptr);
    return kept;
  }
  // Every exception reaches the manager, as a with-statement hands it over.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (leave(cm, exc.get())) return Ref::none();
  reraise(exc);
}

constexpr Param decorated_params[] = {{"args", Kind::VarArgs}, {"kwds", Kind::VarKeywords}};
constexpr FunctionSpec decorated_spec{
    "inner", "ContextDecorator.__call__.<locals>.inner", nullptr, decorated_params, nullptr, call_in_fresh_manager};

// manager(func): the decorated function, made the way contextlib's
// decorator makes it and named after `func` by functools.wraps.
PyObject* context_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  char func_name[] = "func";
  char* names[] = {func_name, nullptr};
  PyObject* func = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__call__", names, &func)) return nullptr;
  return boundary([&]() -> Ref {
    fresh_manager(self);  // refused here, not at the first call, when it cannot decorate
    Ref data = check(PyTuple_Pack(2, self, func));
    Ref wrapper = make_function(decorated_spec, import("contextlib"), data);
    Ref copy_metadata = call(getattr(import("functools"), "wraps"), {func});
    return call(copy_metadata, {wrapper});
  });
}

PyMethodDef context_methods[] = {
    {"__enter__", context_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(context_exit)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject context_type = [] {
  PyTypeObject t = static_type("vorlane.core.context", sizeof(ContextObject));
  t.tp_dealloc = context_dealloc;
  t.tp_call = context_call;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_traverse = context_traverse;
  t.tp_clear = context_clear;
  t.tp_methods = context_methods;
  return t;
}();

}  // namespace

void init_context_type() {
  if (context_type.tp_flags & Py_TPFLAGS_READY) return;
  check(PyType_Ready(&context_type));
}

Ref make_context_manager(std::unique_ptr<ContextBody> body) {
  init_context_type();
  auto* cm = PyObject_GC_New(ContextObject, &context_type);
  if (cm == nullptr) throw_error();
  cm->body = body.release();
  cm->entered = false;
  cm->finished = false;
  PyObject_GC_Track(cm);
  return Ref::steal(reinterpret_cast<PyObject*>(cm));
}

}  // namespace vl
