#include "common/forks.hpp"

#include "common/errors.hpp"

#include <pthread.h>

#include <cstring>

namespace vl {

void at_fork(const char* what, void (*prepare)(), void (*in_parent)(), void (*in_child)()) {
  const int error = ::pthread_atfork(prepare, in_parent, in_child);
  if (error == 0) return;
  // OSError(errno, text), as the interpreter raises for a failed system call.
  Ref text = check(PyUnicode_FromFormat("%s: cannot register the fork handlers of %s", std::strerror(error), what));
  Ref number = check(PyLong_FromLong(error));
  raise_new(call(PyExc_OSError, {number, text}));
}

}  // namespace vl
