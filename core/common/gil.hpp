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
//    takes the lock back (leaving a `WithoutGil`, or in Python code the
//    system called) never gets it:
//    - 3.13 ends it with pthread_exit, a forced unwind through every frame of
//      the thread. It passes through ours: `~WithoutGil` lets it out,
//      `boundary` (refs.hpp) sends it on into the interpreter's frames, and
//      every destructor on the way lets go of what it holds below the
//      interpreter, as the end of the process would: descriptors close, and
//      their file locks with them; mutexes unlock. Nothing on the way
//      touches the interpreter, which is being torn down meanwhile: a `Ref`
//      releases nothing once `lost_to_exit()`, and every other destructor
//      that calls the C API asks `lost_to_exit()` first and then does
//      nothing. What that leaks goes with the process.
//    - 3.14 hangs it where it asks for the lock: its frames stay as they
//      are, and what they hold goes with the process.
//    Either way the private directory it had checked out is removed at the
//    end of finalization with the others (workspace.cpp).
// 3. So nothing on the system's paths takes the lock back, or calls code
//    that may let go of it (any Python code), where that unwind cannot pass:
//    inside a noexcept function or destructor (the process would end), or
//    inside a catch handler (a catch-all further up that meets the unwind
//    while another exception is caught ends the process too). One place is
//    left, for want of another: a `WithoutGil` left by an exception (none is
//    thrown in such a scope on the system's paths, allocation could) parks
//    the thread for good if the exit stops it there, holding what it holds.
// 4. `lost_to_exit()` is asked by every `Ref` released, so it answers from a
//    flag of the process's until the exit may have begun: the exit watch's
//    atexit hook sets it (registered once per process as the first module
//    loads; every exit hook runs before finalization begins), and so does a
//    thread that finds finalization begun as it leaves a `WithoutGil`. A host
//    that runs the exit hooks itself and carries on pays for the full answer
//    from then on, and for nothing else.
#pragma once

#include <Python.h>

#include <atomic>

namespace vl {

namespace detail {
// The process's flag (rule 4), once this extension has loaded.
extern const std::atomic<bool>* exit_may_have_begun;
}  // namespace detail

// Whether the exiting interpreter is ending this thread (rule 2):
// finalization has begun and the thread holds no thread state, which on the
// system's own paths happens only inside a `WithoutGil` (where nothing is
// destroyed) or while that unwind runs.
inline bool lost_to_exit() noexcept {
  const std::atomic<bool>* begun = detail::exit_may_have_begun;
  return begun != nullptr && begun->load(std::memory_order_acquire) && PyThreadState_GetUnchecked() == nullptr &&
         Py_IsFinalizing();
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

// Finds or makes the process's exit watch and registers its atexit hook (rule
// 4). Each module calls it as it loads, holding the lock; raises on failure.
void watch_interpreter_exit();

}  // namespace vl
