// Letting go of the interpreter lock, and the only way back to it.
//
// Rules of use
// 1. `WithoutGil` is the one place where the system lets go of the
//    interpreter lock: no PyEval_SaveThread, Py_BEGIN_ALLOW_THREADS or
//    PyGILState call elsewhere. (Waiting for a PyMutex lets go of it inside
//    the interpreter: a PyMutex held only for steps that run no Python code
//    is never waited for while the lock serialises its users.) Take it
//    holding the lock, around work that touches no Python object and calls
//    nothing of the C API (plain POSIX that can wait: a flush to disk, a
//    file lock, a copy).
// 2. The interpreter's exit stops a thread as plain CPython stops its own:
//    threads run on while the exit hooks (atexit) run, so a hook may wait for
//    a daemon thread's save, and once finalization has begun a thread that
//    takes the lock back (leaving a `WithoutGil`, or anywhere in Python code
//    the system called, a finaliser run by a release included) never gets it:
//    - 3.13 ends it with pthread_exit, a forced unwind through every frame of
//      the thread. Every catch-all lets it through by its type
//      (`catch (const abi::__forced_unwind&) { throw; }` first), whatever
//      else is known: `boundary` (refs.hpp) sends it on into the
//      interpreter's frames. Every destructor on the way lets go of what it
//      holds below the interpreter, as the end of the process would:
//      descriptors close, and their file locks with them; mutexes unlock.
//      Nothing on the way touches the interpreter, which is being torn down
//      meanwhile: a `Ref` releases nothing once `lost_to_exit()`, and every
//      other destructor that calls the C API asks `lost_to_exit()` first and
//      then does nothing. What that leaks goes with the process.
//    - 3.14 hangs it where it asks for the lock: its frames stay as they
//      are, and what they hold goes with the process.
//    Either way the private directory it had checked out is removed at the
//    end of finalization with the others (workspace.cpp).
// 3. Where the unwind cannot pass (a noexcept function or destructor: a
//    `Ref`'s release, and so every standard container of them, whose
//    destructors are noexcept whatever their elements say), the thread ends
//    as 3.14 ends it: `stop_unwind_here` runs the step that may take the
//    lock back and, if the exit's unwind starts inside it, parks the thread
//    for good, holding what it holds. Any release may run a finaliser that
//    gives up the lock (a file's close, a `__del__`, a generator's
//    `finally`), so this covers every release at once, where making each
//    frame passable could not cover the standard containers.
// 4. Nothing on the system's paths takes the lock back, or calls code that
//    may let go of it (any Python code), inside a catch handler: a catch-all
//    further up that met the unwind while another exception is caught would
//    end the process.
// 5. Whether the exit has ended this thread is told by the thread's own state
//    (`lost_to_exit()`: it holds no thread state and finalization has begun),
//    which no host can skip or reorder. A release asks it wherever the release
//    may free its object, so no finaliser and no deallocation ever runs on a
//    thread the exit has ended, whatever else is known. A release that cannot
//    free (a count above one) asks nothing while a flag of the process says the
//    exit has not begun: a call per release cost the SPICE reader 6 per cent of
//    its instructions, a look at the count and the flag costs nothing measurable
//    (bench/README.md, netreader). The flag is only that fast path. It is set
//    before finalization can begin by whichever comes first of the threading
//    module's exit hooks (they run before the atexit hooks, and
//    `atexit._clear()` does not reach them), the system's atexit hook, a thread
//    that finds finalization begun as it leaves a `WithoutGil`, and at once when
//    the system loads while the interpreter's shutdown is already under way
//    (imported in a host's exit hook); and by the first release that finds its
//    thread ended. Why the flag must gate the decrement of a count above one at
//    all: a thread the exit has ended runs beside the finalizing thread without
//    the interpreter lock, so its plain decrement races with that thread's
//    changes of the same count. A lost decrement only leaks, but a lost
//    increment of the finalizing thread's frees an object still in use: not
//    sound. Once the flag is set (every exit whose hooks run, the common case),
//    such a thread touches no count. A host that ends threading's hook loop
//    early (a hook of its own that raises: they run newest first) and clears the
//    atexit hooks leaves that race possible for the releases of counts above one
//    before the thread's first release that would free; every release that would
//    free still asks, so the exit never crashes on a release. Catch-alls tell
//    the unwind by its type (rule 2), whatever the flag says.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <atomic>

// Marks a function whose handler names the exit's unwind by its type
// (rule 2). That unwind carries no exception object, so the handler binds a
// reference to nothing, which the undefined-behaviour sanitizer's null check
// would report in every thread the exit ends. GCC takes that sanitizer off
// only as a whole; the bodies these functions run are not inlined into them
// in a sanitizer build, so the bodies keep every check.
#define VL_PASSES_EXIT_UNWIND __attribute__((no_sanitize("undefined")))

namespace vl {

namespace detail {
// The process's flag (rule 5) once this extension has loaded; before that a
// flag that stays false.
extern const std::atomic<bool>* exit_may_have_begun;
// A release that asks the thread's state first (rule 5).
void release_asking(PyObject* object) noexcept;
}  // namespace detail

// Whether the exiting interpreter is ending this thread (rule 2), told by the
// thread's own state: it holds none and finalization has begun, which on the
// system's own paths happens only inside a `WithoutGil` (where nothing is
// destroyed) or while that unwind runs.
inline bool lost_to_exit() noexcept { return PyThreadState_GetUnchecked() == nullptr && Py_IsFinalizing(); }

// Lets go of one strong reference to `object` (rule 5): a count above one
// is decremented at once while the exit has not begun (nothing can run);
// any other release asks `lost_to_exit()` first, releases nothing on a
// thread the exit has ended, and runs where the exit's unwind stops (rule 3).
inline void release_reference(PyObject* object) noexcept {
  if (Py_REFCNT(object) > 1 && !detail::exit_may_have_begun->load(std::memory_order_acquire)) {
    Py_DECREF(object);
    return;
  }
  detail::release_asking(object);
}

// Blocks this thread for good, holding what it holds: what 3.14 does to a
// thread the exit stops (rule 3).
[[noreturn]] void park_for_good() noexcept;

// Runs `step` where the exit's unwind cannot pass (rule 3): in a destructor
// or another noexcept frame, around a release or any call that may take the
// lock back. A step that touches the interpreter is run only where
// `lost_to_exit()` does not hold.
template <class Step>
VL_PASSES_EXIT_UNWIND void stop_unwind_here(Step&& step) noexcept {
  try {
    step();
  } catch (const abi::__forced_unwind&) {
    park_for_good();
  }
}

// Lets other threads run for its lifetime; no Python object may be touched.
class WithoutGil {
 public:
  WithoutGil() noexcept;
  // Takes the lock back; the exit's unwind may start here (rule 2).
  ~WithoutGil() noexcept(false);
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
  int unwinding_;  // exceptions on their way when the scope began
};

// Finds or makes the process's flag and registers its exit hooks (rule 5).
// Each module calls it as it loads, holding the lock; raises on failure.
void watch_interpreter_exit();

}  // namespace vl
