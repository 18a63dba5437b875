#include "common/errors.hpp"

namespace vl {

Ref catch_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
  return Ref::steal(PyErr_GetRaisedException());
}

void reraise(PyObject* exc) {
  PyErr_SetRaisedException(Py_NewRef(exc));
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

void context_dealloc(PyObject* self) {
  auto* cm = reinterpret_cast<ContextObject*>(self);
  delete cm->body;
  cm->body = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* context_enter(PyObject* self, PyObject*) {
  auto* cm = reinterpret_cast<ContextObject*>(self);
  return boundary([&]() -> Ref {
    // A generator-based context manager is good for one with-statement only.
    if (cm->entered) raise(PyExc_RuntimeError, "generator didn't yield");
    cm->entered = true;
    return cm->body->enter();
  });
}

PyObject* context_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  auto* cm = reinterpret_cast<ContextObject*>(self);
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "__exit__ expected 3 arguments, got %zd", nargs);
    return nullptr;
  }
  PyObject* exc = args[1] == Py_None ? nullptr : args[1];
  return boundary([&]() -> Ref {
    if (cm->finished) raise(PyExc_RuntimeError, "generator didn't stop");
    cm->finished = true;
    bool swallow = false;
    try {
      swallow = cm->body->exit(exc);
    } catch (const PyErrSet&) {
      if (exc == nullptr) throw;
      Ref raised = Ref::steal(PyErr_GetRaisedException());
      // The block's own exception raised again propagates unchanged: report
      // "not handled" and let the interpreter re-raise it with its traceback.
      if (raised.is(exc)) return Ref::borrow(Py_False);
      raise_chained(raised.get(), exc, false);
    }
    return Ref::borrow(swallow && exc != nullptr ? Py_True : Py_False);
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
  t.tp_flags = Py_TPFLAGS_DEFAULT;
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
  auto* cm = PyObject_New(ContextObject, &context_type);
  if (cm == nullptr) throw_error();
  cm->body = body.release();
  cm->entered = false;
  cm->finished = false;
  return Ref::steal(reinterpret_cast<PyObject*>(cm));
}

}  // namespace vl
