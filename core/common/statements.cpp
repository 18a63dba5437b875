#include "common/statements.hpp"

namespace vl {

namespace {

// The slot an except clause sets and puts back: the handled exception of the
// running frame's own context (a generator's, or the thread's), empty
// included. `PyErr_GetHandledException` answers the first one up the stack
// instead, which may be a caller's: put back into a generator's own slot, it
// would stay there across the generator's next resumes. The field is part of
// the thread state's public (unstable) layout in 3.13 and 3.14.
PyObject* own_handled_exception() noexcept { return PyThreadState_Get()->exc_info->exc_value; }

}  // namespace

Handling::Handling(Borrowed exc) {
  if (exc.get() == nullptr) return;
  previous_ = Ref::borrow(own_handled_exception());  // empty or None: nothing was handled here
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

// The attribute `name` of the type of `self` as the interpreter finds a
// special method: the first class on the type's MRO whose own dict holds it
// (never the instance, never the metaclass), bound to `self` through its
// `__get__` where it has one (a function, a staticmethod, a classmethod, any
// descriptor); what that `__get__` raises travels on as it is. Empty, with no
// error set, where no class has it.
Ref special_method(PyObject* self, PyObject* name) {
  PyTypeObject* type = Py_TYPE(self);
  const Ref mro = Ref::borrow(type->tp_mro);  // a class assignment to `__bases__` may replace it meanwhile
  Ref found;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.get()) && !found; ++i) {
    Ref dict = check(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
    PyObject* value = nullptr;
    check(PyDict_GetItemRef(dict.get(), name, &value));
    found = Ref::steal(value);
  }
  if (!found) return found;
  descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
  if (bind == nullptr) return found;
  return check(bind(found.get(), self, reinterpret_cast<PyObject*>(type)));
}

// The TypeError the with-statement raises for a manager without `__enter__`
// or `__exit__`.
[[noreturn]] void refuse_manager(PyObject* manager, const char* missing) {
  raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
        Py_TYPE(manager)->tp_name, missing);
}

}  // namespace

// Both looked up before `__enter__` runs, as the interpreter does; the
// statement keeps the bound `__exit__`, not the manager.
Entered::Entered(Borrowed manager) {
  Ref enter = special_method(manager.get(), VL_ID("__enter__"));
  if (!enter) refuse_manager(manager.get(), "");
  Ref exit = special_method(manager.get(), VL_ID("__exit__"));
  if (!exit) refuse_manager(manager.get(), " (missed __exit__ method)");
  exit_ = std::move(exit);
  value_ = call(enter);
}

Ref Entered::leave(Borrowed exc) {
  if (left_) return Ref::borrow(exc.get());  // left already: nothing more to run
  left_ = true;
  PyObject* block_error = exc.get();
  if (block_error == nullptr) return capture_raised([&] { call(exit_, {Py_None, Py_None, Py_None}); });
  bool swallowed = false;
  Ref raised = capture_raised(exc, [&] {
    Ref traceback = Ref::steal(PyException_GetTraceback(block_error));
    Ref answer = call(exit_, {reinterpret_cast<PyObject*>(Py_TYPE(block_error)), block_error,
                              traceback ? traceback.get() : Py_None});
    swallowed = truthy(answer);
  });
  if (raised) return raised;
  return swallowed ? Ref() : Ref::borrow(block_error);
}

}  // namespace vl
