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
// 5. `lost_to_exit()` is asked by every `Ref` released, so it answers from a
//    flag of the process's until the exit may have begun, and only then asks
//    the interpreter (a call per release costs the SPICE reader several per
//    cent). The flag is set before finalization can begin, by whichever of
//    these comes first: the threading module's exit hooks (they run before
//    the atexit hooks, and a host's `atexit._clear()` does not reach them),
//    the system's atexit hook, a thread that finds finalization begun as it
//    leaves a `WithoutGil`; and at once when the system loads while the
//    interpreter's shutdown is already under way (imported in a host's exit
//    hook, where neither hook can be registered any more). It decides nothing
//    else: catch-alls tell the unwind by its type (rule 2).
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
// The process's flag (rule 5), once this extension has loaded.
extern const std::atomic<bool>* exit_may_have_begun;
}  // namespace detail

// Whether the exiting interpreter is ending this thread (rule 2):
// finalization has begun and the thread holds no thread state, which on the
// system's own paths happens only inside a `WithoutGil` (where nothing is
// destroyed) or while that unwind runs.
inline bool lost_to_exit() noexcept {
  const std::atomic<bool>* begun = detail::exit_may_have_begun;
  if (begun != nullptr && !begun->load(std::memory_order_acquire)) return false;
  return PyThreadState_GetUnchecked() == nullptr && Py_IsFinalizing();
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
