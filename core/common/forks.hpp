// Fork handlers for the state a module keeps below the interpreter.
//
// A forked child has one thread, the one that called fork(); every other
// thread of the parent is gone, with whatever it held (a mutex) or had begun
// (a first use, a timer start). State that describes what threads are doing
// is therefore put right in the child before any Python code runs there, by a
// handler registered here: C code only, no Python API, since the interpreter
// itself is not yet ready in the child when the handler runs.
#pragma once

namespace vl {

// pthread_atfork(3) with its result checked. The C library refuses only for
// want of memory: OSError naming `what`, the state the handlers keep sound
// ("the telemetry timer chain"). Any handler may be nullptr.
void at_fork(const char* what, void (*prepare)(), void (*in_parent)(), void (*in_child)());

}  // namespace vl
