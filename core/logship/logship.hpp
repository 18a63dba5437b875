// Module `logship`: error and warning entries of the server, buffered and
// sent in batches to the hosted log service's HTTP intake.
#pragma once

#include "common/http.hpp"
#include "common/module.hpp"
#include "common/statements.hpp"

namespace logship {

// init, shutdown, track_error, track_warning, _resolve_environment,
// _normalize_error, _now_ms (entries.cpp), then _enqueue, _flush,
// _start_periodic_flush, _stop_periodic_flush (sending.cpp), in that order.
void add_entry_functions(PyObject* module);
void add_sending_functions(PyObject* module);

// shutdown's body (sending.cpp); it is listed among the entry functions.
vl::Ref shutdown(PyObject* module, const vl::Args& args);

// Hands `entry` to `_enqueue` (sending.cpp), straight to its body while the
// binding is the module's own.
void enqueue_entry(PyObject* module, PyObject* entry);

// init's last steps (sending.cpp): telemetry on, at the instant init takes
// effect, and a timer chain started unless one is running.
void enable_and_start_chain(PyObject* module);

// Keeps the timer chain and the buffer's lock sound in a forked child
// (sending.cpp); before any init can run.
void watch_forks(PyObject* module);

}  // namespace logship
