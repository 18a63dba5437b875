#include "common/gil.hpp"

#include <signal.h>
#include <unistd.h>

#include <exception>

namespace vl {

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
  if (std::uncaught_exceptions() == unwinding_) {
    PyEval_RestoreThread(state_);
    return;
  }
  // An exception is on its way out of the scope: a second one may not
  // leave this destructor, so the exit's unwind stops here (rule 3).
  stop_unwind_here([&] { PyEval_RestoreThread(state_); });
}

}  // namespace vl
