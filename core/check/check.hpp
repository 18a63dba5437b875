// The pieces of module `check`, one adder per module-level function, so that
// the module's exec function (module.cpp) lists them in order.
//
//   module.cpp        bindings, the settings snapshot and its defaults
//   service.cpp       the check-service client (one function per request)
//   driver.cpp        check_drc, the progress reporter, _no_log
//   connectivity.cpp  check_conn
#pragma once

#include "common/errors.hpp"
#include "common/http.hpp"
#include "common/module.hpp"

#include <string>

// Base URL of the check service that the client functions use when no host
// is given; the build may point it elsewhere. The module attribute
// DEFAULT_HOST carries it and is read at each call.
#ifndef VORLANE_CHECK_DEFAULT_HOST
#define VORLANE_CHECK_DEFAULT_HOST "http://localhost"
#endif

namespace checks {

// Defaults taken from the settings snapshot when the module loads, as a
// function's defaults are evaluated once at its definition. They live as
// long as the process, like the module (which is never initialised twice).
struct LoadedDefaults {
  PyObject* pdk = nullptr;
  PyObject* process = nullptr;
  PyObject* timeout = nullptr;  // an int, or None
  PyObject* host = nullptr;
  PyObject* api_key = nullptr;
  PyObject* start_timeout = nullptr;  // `start`'s own default: an int, or None
};
LoadedDefaults& loaded_defaults();

// Evaluates the defaults of check_drc (in their declared order) and of start.
void load_check_drc_defaults(PyObject* module);
void load_start_defaults(PyObject* module);

void add_check_drc(PyObject* module);
void add_check_conn(PyObject* module);
void add_get_download_url(PyObject* module);
void add_upload_input(PyObject* module);
void add_run(PyObject* module);
void add_start(PyObject* module);
void add_status(PyObject* module);
void add_get(PyObject* module);
void add_get_presigned_data(PyObject* module);
void add_no_log(PyObject* module);

// Adds `Def` with a text signature built at load time (for defaults that are
// only known then).
PyObject* add_function_with_signature(PyObject* module, const vl::ModuleFunction& def, PyCFunctionFast trampoline,
                                      const std::string& signature);

template <const vl::ModuleFunction& Def>
PyObject* add_function_with_signature(PyObject* module, const std::string& signature) {
  return add_function_with_signature(
      module, Def,
      reinterpret_cast<PyCFunctionFast>(reinterpret_cast<void (*)()>(vl::module_function_trampoline<Def>)),
      signature);
}

// A job time-out as the functions take it: any number, made an int.
vl::Ref as_timeout(PyObject* value);
// A text percent-encoded as a URL query component: its UTF-8 bytes, with
// letters, digits and "-._~" unchanged.
std::string query_component(PyObject* text);
// The value, which must be exactly a text (a parameter's default taken late).
void require_text_argument(const char* name, PyObject* value);
// repr() of a value, as text for a signature.
std::string repr_text(PyObject* value);
// Whether `text` contains `part` (a non-empty text).
bool contains_text(PyObject* text, PyObject* part);
// `text` with every occurrence of the API key (and its wire form) masked.
vl::Ref redact(PyObject* text, PyObject* api_key);

// The progress reporter of one call (see driver.cpp) and one line through it.
vl::Ref progress_reporter(PyObject* module, PyObject* verbose);
void say(PyObject* log, PyObject* text);
void say(PyObject* log, const char* text);

// Runs `body`, then `cleanup` whether it failed or not, as try/finally does:
// an exception of the cleanup replaces the body's, with it as its context.
template <class Body, class Cleanup>
vl::Ref with_cleanup(Body&& body, Cleanup&& cleanup) {
  vl::Ref result;
  try {
    result = body();
  } catch (const vl::PyErrSet&) {
    vl::Ref pending = vl::Ref::steal(PyErr_GetRaisedException());
    try {
      cleanup();
    } catch (const vl::PyErrSet&) {
      vl::Ref raised = vl::Ref::steal(PyErr_GetRaisedException());
      PyException_SetContext(raised.get(), pending.release());
      vl::reraise(raised.get());
    }
    vl::reraise(pending.get());
  }
  cleanup();
  return result;
}

}  // namespace checks
