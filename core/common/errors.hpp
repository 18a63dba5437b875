// Exceptions and warnings with Python's semantics, from C++.
//
// - `catch_exception` takes the pending error only when it derives from
//   Exception; KeyboardInterrupt, SystemExit and GeneratorExit keep travelling.
// - `capture_exception` and `capture_raised` take a Python error in C++:
//   their handler only takes the exception, and what answers it runs once
//   the handler has ended. Python code run inside a handler can lose the
//   interpreter to the exit, and the unwind that then ends the thread must
//   not meet an exception still being handled: the process would abort
//   (gil.hpp). The statements built on them (except, finally, with) are in
//   statements.hpp.
// - `reraise` raises the very exception object again (identity kept);
//   `raise_new` raises a new one as `raise` does (chained to the exception
//   being handled); `raise_chained` links a new exception to the one being handled as
//   `raise new from cause` or an implicit context would.
// - `warn` blames the direct Python caller (stack level 2 from Python's view).
// - `raise_os_error` raises the OSError subclass of an errno naming a path,
//   as open() does.
// - `ContextBody` + `make_context_manager` give a C++ "generator body" the
//   semantics of `contextlib.contextmanager`.
#pragma once

#include "common/objects.hpp"

#include <initializer_list>
#include <memory>
#include <string>

namespace vl {

// The pending error, taken if it is an Exception; otherwise it stays set and
// PyErrSet is thrown (again).
Ref catch_exception();
// The same for the Exception subclasses `types` only.
Ref catch_exception(std::initializer_list<PyObject*> types);

// Raises `exc` itself (same object, its chaining as it is).
[[noreturn]] void reraise(PyObject* exc);
[[noreturn]] inline void reraise(Borrowed exc) { reraise(exc.get()); }

// Raises `exc`, an exception the system made, as Python's `raise exc` does:
// the exception being handled (if any) becomes its context. `reraise` is for
// one that was raised before and goes on as it is.
[[noreturn]] void raise_new(Borrowed exc);

// Raises `exc` with `__cause__` (explicit) or `__context__` (implicit) set to `cause`.
[[noreturn]] void raise_chained(PyObject* exc, PyObject* cause, bool explicit_cause);
[[noreturn]] inline void raise_chained(Borrowed exc, Borrowed cause, bool explicit_cause) {
  raise_chained(exc.get(), cause.get(), explicit_cause);
}

// Runs `body`; returns the Exception it raised (an empty Ref when none).
// Anything else it raises keeps travelling.
template <class Body>
Ref capture_exception(Body&& body) {
  try {
    body();
  } catch (const PyErrSet&) {
    return catch_exception();
  }
  return Ref();
}

// The same for the Exception subclasses `types` only.
template <class Body>
Ref capture_exception(std::initializer_list<PyObject*> types, Body&& body) {
  try {
    body();
  } catch (const PyErrSet&) {
    return catch_exception(types);
  }
  return Ref();
}

// Runs `body`; returns whatever it raised, BaseException included (an empty
// Ref when none), for work that follows in every case before it travels on.
// A C++ exception that is no Python error (no memory) is taken as the Python
// error the boundary would make of it (MemoryError), so that the work follows
// it too; the unwind by which the exit ends a thread passes (gil.hpp).
template <class Body>
VL_PASSES_EXIT_UNWIND Ref capture_raised(Body&& body) {
  try {
    body();
    return Ref();
  } catch (const PyErrSet&) {
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
  }
  return Ref::steal(PyErr_GetRaisedException());
}

// The OSError subclass the interpreter raises for `error`, naming `path` (a
// text or path object, or a file-system text) by its text, as open() does.
[[noreturn]] void raise_os_error(int error, Borrowed path);
[[noreturn]] void raise_os_error(int error, const std::string& path);

// An exception instance of `type` with one text argument.
Ref new_exception(PyObject* type, const char* message);

// warnings.warn(message, category, stacklevel=2) as seen from Python.
void warn(PyObject* category, const char* message);
void warn(PyObject* category, PyObject* message);
inline void warn(Borrowed category, Borrowed message) { warn(category.get(), message.get()); }

// The body of a context manager, written like the generator of
// `contextlib.contextmanager`: `enter` runs the part before `yield` and
// returns the yielded value; `exit` runs the part after it. `exc` is the
// exception raised in the with-block (nullptr when none). Return true to
// swallow it; throw (PyErrSet) to raise another one instead, which gets the
// block's exception as its context; raising `exc` itself again lets it
// propagate unchanged.
//
// `fresh` makes a new body from the same arguments, not yet entered: what
// calling the generator function again gives. A manager whose body offers
// it decorates functions as a `contextlib.contextmanager` object does
// (`@manager` runs each call of the function in a manager of its own).
//
// `traverse` visits every Python object the body holds (its arguments and
// what it saved on entry), so that the cycle collector frees a cycle through
// the manager, as it frees one through a generator's frame.
class ContextBody {
 public:
  virtual ~ContextBody() = default;
  virtual Ref enter() = 0;
  virtual bool exit(PyObject* exc) = 0;
  virtual std::unique_ptr<ContextBody> fresh() const { return nullptr; }
  virtual int traverse(const Visit& visit) const = 0;
};

void init_context_type();
Ref make_context_manager(std::unique_ptr<ContextBody> body);

}  // namespace vl
