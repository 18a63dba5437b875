#include "common/statements.hpp"

namespace vl {

Handling::Handling(Borrowed exc) {
  if (exc.get() == nullptr) return;
  previous_ = Ref::steal(PyErr_GetHandledException());
  PyErr_SetHandledException(exc.get());
  set_ = true;
}

// Putting the previous exception back lets go of this one, which may run a
// finaliser: a frame the exit's unwind cannot pass (gil.hpp, rule 3).
Handling::~Handling() {
  if (!set_ || lost_to_exit()) return;
  stop_unwind_here([this] { PyErr_SetHandledException(previous_.get()); });
}

namespace detail {

Ref chained_in_scope(Ref raised, Borrowed handled) {
  if (handled.get() == nullptr || raised.is(handled.get())) return raised;
  if (Ref context = Ref::steal(PyException_GetContext(raised.get()))) return raised;
  // Raised again in the scope, as `raise` raises it in an except clause:
  // the interpreter chains it to the handled exception (breaking a cycle
  // through it as it always does).
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), raised.get());
  return Ref::steal(PyErr_GetRaisedException());
}

}  // namespace detail

namespace {

// `type.<name>`, or the TypeError the with-statement raises without it.
Ref special_method(PyObject* type, PyObject* name, const char* missing) {
  if (PyObject* found = PyObject_GetAttr(type, name)) return Ref::steal(found);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
  PyErr_Clear();
  raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
        reinterpret_cast<PyTypeObject*>(type)->tp_name, missing);
}

}  // namespace

Entered::Entered(Borrowed manager) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager.get()));
  Ref enter = special_method(type, VL_ID("__enter__"), "");
  Ref exit = special_method(type, VL_ID("__exit__"), " (missed __exit__ method)");
  manager_ = Ref::borrow(manager.get());
  exit_ = std::move(exit);
  value_ = call(enter, {manager});
}

Ref Entered::leave(Borrowed exc) {
  if (left_) return Ref::borrow(exc.get());  // left already: nothing more to run
  left_ = true;
  PyObject* block_error = exc.get();
  if (block_error == nullptr) return capture_raised([&] { call(exit_, {manager_, Py_None, Py_None, Py_None}); });
  bool swallowed = false;
  Ref raised = capture_raised(exc, [&] {
    Ref traceback = Ref::steal(PyException_GetTraceback(block_error));
    Ref answer = call(exit_, {manager_, reinterpret_cast<PyObject*>(Py_TYPE(block_error)), block_error,
                              traceback ? traceback.get() : Py_None});
    swallowed = truthy(answer);
  });
  if (raised) return raised;
  return swallowed ? Ref() : Ref::borrow(block_error);
}

}  // namespace vl
