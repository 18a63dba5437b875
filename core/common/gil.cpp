#include "common/gil.hpp"

#include "common/forks.hpp"
#include "common/objects.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace vl {

namespace {

// What every extension of the process shares about its exit (each links its
// own copy of this layer): the one copy lives on the heap for the process's
// life, found through the interpreter's state dict.
struct ExitWatch {
  std::atomic<bool> exiting{false};
  std::atomic<unsigned long> exiting_thread{0};  // stored before `exiting`
  // Threads that found no exit marked and do not hold the lock yet. Read and
  // written in sequentially consistent order against `exiting`: a thread
  // counts itself and then looks for the mark, the hook marks and then looks
  // at the count, so at least one of them sees the other.
  std::atomic<long> on_the_way{0};
};

// The capsule's name carries the layout, for extensions built apart.
constexpr char kCapsuleName[] = "vorlane.core.common.exit_watch.v1";

// This extension's pointer to the process's watch; set holding the lock
// when the module loads, before any of its code can let go of the lock.
ExitWatch* watch = nullptr;

// The process's first thread: the one that finalizes when no hook marked
// who does.
bool is_first_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool must_park(const ExitWatch* shared) {
  if (shared != nullptr && shared->exiting.load()) {
    return shared->exiting_thread.load() != PyThread_get_thread_ident();
  }
  return Py_IsFinalizing() && !is_first_thread();
}

ExitWatch* watch_of(PyObject* capsule) {
  return static_cast<ExitWatch*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// The atexit hook, whose self is the watch's capsule: marks the exit, then
// waits without the lock until every thread on its way back to the lock has it.
PyObject* mark_exit(PyObject* capsule, PyObject*) {
  ExitWatch* shared = watch_of(capsule);
  if (shared == nullptr) return nullptr;
  shared->exiting_thread.store(PyThread_get_thread_ident());
  shared->exiting.store(true);
  if (shared->on_the_way.load() == 0) Py_RETURN_NONE;
  {
    WithoutGil waiting;
    const timespec pause{0, 1000000};  // a millisecond; the wait is one thread's turn with the lock
    while (shared->on_the_way.load() != 0) ::nanosleep(&pause, nullptr);
  }
  Py_RETURN_NONE;
}

PyMethodDef mark_exit_def = {"_vorlane_mark_exit", mark_exit, METH_NOARGS, nullptr};

// The child's only thread is the one that forked, which held the lock.
void after_fork_in_child() {
  if (watch == nullptr) return;
  watch->on_the_way.store(0);
  watch->exiting.store(false);
  watch->exiting_thread.store(0);
}

}  // namespace

namespace detail {
const std::atomic<bool>* exit_marked = nullptr;
}  // namespace detail

// No signal handler runs here either, so the process's signals go to
// threads that still run.
void park_for_good() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

void WithoutGil::take_back(PyThreadState* state) noexcept {
  ExitWatch* shared = watch;
  if (shared == nullptr) {
    if (must_park(nullptr)) park_for_good();
    PyEval_RestoreThread(state);
    return;
  }
  shared->on_the_way.fetch_add(1);
  if (must_park(shared)) {
    shared->on_the_way.fetch_sub(1);
    park_for_good();
  }
  PyEval_RestoreThread(state);
  shared->on_the_way.fetch_sub(1);
}

void watch_interpreter_exit() {
  if (watch != nullptr) return;
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (state == nullptr) raise(PyExc_RuntimeError, "The interpreter offers no state dict for extensions.");
  PyObject* key = VL_ID(kCapsuleName);
  if (Ref found = dict_get(state, key)) {
    ExitWatch* shared = watch_of(found.get());
    if (shared == nullptr) throw_error();
    watch = shared;
    detail::exit_marked = &shared->exiting;
    return;
  }
  // Registered first: the handler looks at `watch`, which is set last.
  at_fork("the interpreter exit watch", nullptr, nullptr, after_fork_in_child);
  auto made = std::make_unique<ExitWatch>();
  Ref capsule = check(PyCapsule_New(made.get(), kCapsuleName, nullptr));
  Ref hook = check(PyCFunction_New(&mark_exit_def, capsule.get()));
  call_method(import("atexit"), VL_ID("register"), {hook});
  ExitWatch* shared = made.release();  // the hook's for the process's life
  check(PyDict_SetItem(state, key, capsule.get()));
  watch = shared;
  detail::exit_marked = &shared->exiting;
}

}  // namespace vl
