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
// 2. Once the interpreter has begun to exit, leaving the scope on any thread
//    but the exiting one never returns: the thread parks for good, without
//    the interpreter lock and taking no CPU, until the process ends. Nothing
//    after the scope runs, no destructor included. So the work in the scope
//    must leave things as a process killed right after it would (the one
//    writer's steps do: every file is the old one or the new one), and a
//    lock of the system's own (a mutex) is released before the scope ends.
//    A file lock that a caller further up holds stays held until the process
//    ends, as a killed process's would.
// 3. Why: in 3.13 a thread that takes the lock back while the interpreter
//    finalizes is ended with pthread_exit, a forced unwind through our C++
//    frames that would start in this guard's destructor, where nothing may
//    pass: the process would end (std::terminate). 3.14 parks such threads
//    itself; we park them before they ask.
// 4. When exit begins: at the common layer's atexit hook, registered once
//    per process when the first module loads (so it runs after the hooks
//    registered later), or else when Py_IsFinalizing() says so. The hook
//    runs holding the lock before finalization starts; it marks the exit and
//    then lets go of the lock until every thread that had found no mark and
//    was on its way back to the lock holds it. So no thread waits for the
//    lock inside the interpreter when finalization starts: those that come
//    later find the mark and park. The exiting thread itself (later atexit
//    hooks, finalizers) always gets the lock back.
// 5. A thread can also lose the lock inside Python code that the system
//    called (the interpreter switches threads, or that code waits on I/O),
//    and the interpreter then ends it the same way instead of giving it back.
//    That unwind stops at the system's edge: `boundary` (refs.hpp) catches it
//    and parks the thread there. Nothing on the way touches the interpreter:
//    a `Ref` releases nothing once `lost_to_exit()`, and every other
//    destructor that calls the C API asks `lost_to_exit()` first and then
//    does nothing. What it leaks goes with the process.
// 6. A forked child starts with no exit marked and no thread on its way.
#pragma once

#include <Python.h>

#include <atomic>

namespace vl {

namespace detail {
// The process's exit mark (rule 4), once this extension has loaded.
extern const std::atomic<bool>* exit_marked;
}  // namespace detail

// Whether the interpreter is ending this thread as it exits (rule 5): exit
// has begun and the thread holds no thread state, which on the system's own
// paths happens only inside a `WithoutGil` (where nothing is destroyed) or
// while that unwind runs.
inline bool lost_to_exit() noexcept {
  const std::atomic<bool>* marked = detail::exit_marked;
  return marked != nullptr && marked->load(std::memory_order_relaxed) && PyThreadState_GetUnchecked() == nullptr;
}

// Blocks this thread for good: no signal handler runs on it, it takes no
// CPU and it holds nothing of the interpreter. Call it without the lock.
[[noreturn]] void park_for_good() noexcept;

// Lets other threads run for its lifetime; no Python object may be touched.
class WithoutGil {
 public:
  WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
  // Takes the lock back, or parks for good once exit has begun (rule 2).
  ~WithoutGil() { take_back(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  static void take_back(PyThreadState* state) noexcept;

  PyThreadState* state_;
};

// Finds or makes the process's exit watch and registers its atexit hook (rule
// 4). Each module calls it as it loads, holding the lock; raises on failure.
void watch_interpreter_exit();

}  // namespace vl
