// Python's statements, from C++: each helper behaves as the statement it
// stands for, and every module uses these, never a hand-written copy.
//
// - `Handling`: the scope of an except (or finally) clause. The handled
//   exception is set for the body, as the interpreter sets it, so
//   `sys.exception()` sees it and an exception raised meanwhile gets it as its
//   context by the interpreter's own chaining; one that already has a context
//   (raised while handling one of its own) keeps it. The scope's end puts
//   back exactly the slot it changed (the running frame's own, empty
//   included), as the end of an except clause does.
// - `capture_raised(handled, body)`, `run_while_handling(handled, body)`: a
//   body run in that scope, what it raised taken or travelling on.
// - `run_finally(body, closing)`: try/finally. The closing step runs for
//   every exception of the body, a C++ one as the Python error it becomes
//   (handled by the step, as Python's finally clause handles it), and the
//   original goes on; one the closing step raises replaces it, as in Python.
// - `Entered`: the with-statement. `__exit__` is called once and its answer
//   honoured; it sees a C++ exception of the block as its Python error (what
//   `capture_raised` takes), as the interpreter would have raised it:
//
//     vl::Entered entered(manager);
//     if (Ref travelling = entered.leave(vl::capture_raised([&] { ... }))) vl::reraise(travelling);
//
// The unwind by which the exit ends a thread (gil.hpp) passes through all of
// them at once: no closing step or `__exit__` runs on a thread that holds no
// thread state.
#pragma once

#include "common/errors.hpp"

#include <utility>

namespace vl {

// The handled exception for the scope's life (nothing changes for an empty
// one: no exception is being handled, as in a finally clause reached normally).
class Handling {
 public:
  explicit Handling(Borrowed exc);
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  Ref previous_;
  bool set_ = false;
};

namespace detail {
// `raised` (taken in a `Handling` scope of `handled`) as the interpreter
// would raise it there: given `handled` as its context where it has none.
Ref chained_in_scope(Ref raised, Borrowed handled);
}  // namespace detail

// Runs `body` as the except or finally clause handling `handled` (empty:
// none) would run; returns whatever it raised, BaseException included (an
// empty Ref when none), chained as an exception raised there is.
template <class Body>
Ref capture_raised(Borrowed handled, Body&& body) {
  Handling scope(handled);
  Ref raised = capture_raised(body);
  if (!raised) return raised;
  return detail::chained_in_scope(std::move(raised), handled);
}

// The same, and what `body` raised travels on.
template <class Body>
void run_while_handling(Borrowed handled, Body&& body) {
  if (Ref raised = capture_raised(handled, body)) reraise(raised);
}

// try: body() finally: closing(). A C++ exception of the body that is no
// Python error (no memory) is first made the Python error the boundary would
// make of it, so the closing step handles it and chains to it as Python's
// finally clause does; that error then goes on.
template <class Body, class Closing>
void run_finally(Body&& body, Closing&& closing) {
  Ref failure = capture_raised(body);
  // Only now, outside every handler: the closing step runs Python code.
  run_while_handling(failure, closing);
  if (failure) reraise(failure);
}

// A context manager entered as a with-statement enters it: `__enter__` and
// `__exit__` looked up as the interpreter looks up special methods (on the
// type's MRO, bound through `__get__`), `__enter__` called now.
class Entered {
 public:
  explicit Entered(Borrowed manager);
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

  // What `__enter__` returned (the target of `as`).
  const Ref& value() const { return value_; }
  // Leaves the block with `exc` (empty: the block ended normally), calling
  // `__exit__` once. Returns the exception that travels on: `exc` when
  // `__exit__` did not swallow it, the one `__exit__` raised (chained as
  // Python chains it), or an empty Ref.
  Ref leave(Borrowed exc);
  int traverse(const Visit& visit) const { return visit(exit_, value_); }

 private:
  Ref exit_, value_;  // `__exit__` bound to the manager, and what `__enter__` returned
  bool left_ = false;
};

}  // namespace vl
