#include "common/gil.hpp"

#include "common/objects.hpp"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <memory>

namespace vl {

namespace {

// The flag every extension of the process shares (each links its own copy of
// this layer): the one copy lives on the heap for the process's life, found
// through the interpreter's state dict.
using ExitFlag = std::atomic<bool>;

// The capsule's name carries the layout, for extensions built apart.
constexpr char kCapsuleName[] = "vorlane.core.common.exit_may_have_begun.v1";

// This extension's pointer to the process's flag; set holding the lock when
// the module loads, before any of its code can let go of the lock.
ExitFlag* exit_flag = nullptr;

ExitFlag* flag_of(PyObject* capsule) { return static_cast<ExitFlag*>(PyCapsule_GetPointer(capsule, kCapsuleName)); }

// The atexit hook, whose self is the flag's capsule.
PyObject* note_exit(PyObject* capsule, PyObject*) {
  ExitFlag* flag = flag_of(capsule);
  if (flag == nullptr) return nullptr;
  flag->store(true);
  Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"_vorlane_note_exit", note_exit, METH_NOARGS, nullptr};

// Blocks this thread for good: no signal handler runs on it (the process's
// signals go to threads that still run), it takes no CPU and it holds
// nothing of the interpreter.
[[noreturn]] void park_for_good() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

}  // namespace

namespace detail {
const std::atomic<bool>* exit_may_have_begun = nullptr;
}  // namespace detail

WithoutGil::WithoutGil() noexcept : state_(PyEval_SaveThread()), unwinding_(std::uncaught_exceptions()) {}

WithoutGil::~WithoutGil() noexcept(false) {
  if (exit_flag != nullptr && Py_IsFinalizing()) exit_flag->store(true);  // even with the hooks cleared (rule 4)
  if (std::uncaught_exceptions() == unwinding_) {
    PyEval_RestoreThread(state_);
    return;
  }
  // An exception is on its way out of the scope: a second one may not
  // leave this destructor, so the exit's unwind stops here (rule 3).
  try {
    PyEval_RestoreThread(state_);
  } catch (...) {
    park_for_good();
  }
}

void watch_interpreter_exit() {
  if (exit_flag != nullptr) return;
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (state == nullptr) raise(PyExc_RuntimeError, "The interpreter offers no state dict for extensions.");
  PyObject* key = VL_ID(kCapsuleName);
  if (Ref found = dict_get(state, key)) {
    ExitFlag* flag = flag_of(found.get());
    if (flag == nullptr) throw_error();
    exit_flag = flag;
    detail::exit_may_have_begun = flag;
    return;
  }
  auto made = std::make_unique<ExitFlag>(false);
  Ref capsule = check(PyCapsule_New(made.get(), kCapsuleName, nullptr));
  Ref hook = check(PyCFunction_New(&note_exit_def, capsule.get()));
  call_method(import("atexit"), VL_ID("register"), {hook});
  ExitFlag* flag = made.release();  // the hook's for the process's life
  check(PyDict_SetItem(state, key, capsule.get()));
  exit_flag = flag;
  detail::exit_may_have_begun = flag;
}

}  // namespace vl
