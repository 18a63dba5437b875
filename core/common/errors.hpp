// Exceptions and warnings with Python's semantics, from C++.
//
// - `catch_exception` takes the pending error only when it derives from
//   Exception; KeyboardInterrupt, SystemExit and GeneratorExit keep travelling.
// - `reraise` raises the very exception object again (identity kept), and
//   `raise_chained` links a new exception to the one being handled as
//   `raise new from cause` or an implicit context would.
// - `warn` blames the direct Python caller (stack level 2 from Python's view).
// - `ContextBody` + `make_context_manager` give a C++ "generator body" the
//   semantics of `contextlib.contextmanager`.
#pragma once

#include "common/objects.hpp"

#include <memory>

namespace vl {

// Inside `catch (const PyErrSet&)`: the pending exception if it is an
// Exception; otherwise the error stays set and PyErrSet is thrown again.
Ref catch_exception();

// Runs `body`; returns the Exception it raised (empty Ref when none).
template <class Body>
Ref capture_exception(Body&& body) {
  try {
    body();
    return Ref();
  } catch (const PyErrSet&) {
    return catch_exception();
  }
}

// Raises `exc` itself (same object, its chaining as it is).
[[noreturn]] void reraise(PyObject* exc);
[[noreturn]] inline void reraise(Borrowed exc) { reraise(exc.get()); }

// Raises `exc` with `__cause__` (explicit) or `__context__` (implicit) set to `cause`.
[[noreturn]] void raise_chained(PyObject* exc, PyObject* cause, bool explicit_cause);
[[noreturn]] inline void raise_chained(Borrowed exc, Borrowed cause, bool explicit_cause) {
  raise_chained(exc.get(), cause.get(), explicit_cause);
}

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
