#include "common/gil.hpp"

#include "common/errors.hpp"

#include <signal.h>
#include <unistd.h>

#include <exception>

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

// The exit hook, whose self is the flag's capsule.
PyObject* note_exit(PyObject* capsule, PyObject*) {
  ExitFlag* flag = flag_of(capsule);
  if (flag == nullptr) return nullptr;
  flag->store(true);
  Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"_vorlane_note_exit", note_exit, METH_NOARGS, nullptr};

// Registers `hook` with the threading module's exit hooks and the atexit
// ones (rule 5). Where the threading module refuses it, its shutdown has
// begun: the exit may be under way now.
void register_exit_hooks(PyObject* hook, ExitFlag& flag) {
  Ref threading = import("threading");
  Ref register_early = getattr_optional(threading, VL_ID("_register_atexit"));
  Ref refused = register_early ? capture_exception({PyExc_RuntimeError}, [&] { call(register_early, {hook}); })
                               : Ref::none();  // no way to hear of it early: always the full answer
  if (refused) flag.store(true);
  call_method(import("atexit"), VL_ID("register"), {hook});
}

}  // namespace

namespace detail {

namespace {
// What an extension's releases read before it has loaded.
constinit const std::atomic<bool> not_yet_loaded{false};
}  // namespace

constinit const std::atomic<bool>* exit_may_have_begun = &not_yet_loaded;

void release_asking(PyObject* object) noexcept {
  if (!lost_to_exit()) {
    stop_unwind_here([object] { Py_DECREF(object); });
    return;
  }
  // What the exit has ended touches nothing of the interpreter: the object
  // goes with the process. The releases after this one ask too.
  if (exit_flag != nullptr) exit_flag->store(true);
}

}  // namespace detail

// No signal handler runs on the parked thread (the process's signals go to
// threads that still run), it takes no CPU and it holds nothing of the
// interpreter.
void park_for_good() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

WithoutGil::WithoutGil() noexcept : state_(PyEval_SaveThread()), unwinding_(std::uncaught_exceptions()) {}

WithoutGil::~WithoutGil() noexcept(false) {
  if (exit_flag != nullptr && Py_IsFinalizing()) exit_flag->store(true);  // whatever became of the hooks (rule 5)
  if (std::uncaught_exceptions() == unwinding_) {
    PyEval_RestoreThread(state_);
    return;
  }
  // An exception is on its way out of the scope: a second one may not
  // leave this destructor, so the exit's unwind stops here (rule 3).
  stop_unwind_here([&] { PyEval_RestoreThread(state_); });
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
  // The hooks' for the process's life, even where registering one fails
  // after the other holds it.
  auto* flag = new ExitFlag(false);
  Ref capsule = check(PyCapsule_New(flag, kCapsuleName, nullptr));
  Ref hook = check(PyCFunction_New(&note_exit_def, capsule.get()));
  register_exit_hooks(hook.get(), *flag);
  check(PyDict_SetItem(state, key, capsule.get()));
  exit_flag = flag;
  detail::exit_may_have_begun = flag;
}

}  // namespace vl
