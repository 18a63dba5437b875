// Module `logship`: error and warning entries of the server, buffered and
// sent in batches to the hosted log service's HTTP intake.
#pragma once

#include "common/errors.hpp"
#include "common/module.hpp"

namespace logship {

// init, shutdown, track_error, track_warning, _resolve_environment,
// _normalize_error, _now_ms (entries.cpp), then _enqueue, _flush,
// _start_periodic_flush, _stop_periodic_flush (sending.cpp), in that order.
void add_entry_functions(PyObject* module);
void add_sending_functions(PyObject* module);

// shutdown's body (sending.cpp); it is listed among the entry functions.
vl::Ref shutdown(PyObject* module, const vl::Args& args);

// The text with the values of `api_key` and `dd-api-key` query parameters
// replaced, so that tokens in URLs never leave the process (redact.cpp).
vl::Ref redact(PyObject* text);


}  // namespace logship
