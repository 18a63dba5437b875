// What every module that talks HTTP through httpx shares: the masking of
// secrets carried in URLs, the log filter that applies it to httpx's and
// httpcore's records, and the one default TLS context of the process.
//
// The filter and the context are process-wide although each extension links
// its own copy of this layer: the single instance lives in the interpreter's
// own state dict, where every extension finds it.
#pragma once

#include "common/objects.hpp"

namespace vl {

// The text with the values of its `api_key` and `dd-api-key` query
// parameters masked; the very same object when it holds none. Anything that
// is not a text comes back unchanged.
Ref mask_url_secrets(PyObject* text);

// Puts, once per process, a filter on the `httpx` and `httpcore` loggers
// that masks secret query values in their records and changes nothing else.
// `module` is the module that installs it (the filter's home).
void install_url_secret_filter(PyObject* module);

// The process's default TLS context, made on first use exactly as httpx makes
// its own default (same verification), for every client we open.
Ref default_tls_context();

}  // namespace vl
