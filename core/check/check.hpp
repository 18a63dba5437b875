// The pieces of module `check`, one adder per module-level function, so that
// the module's exec function (module.cpp) lists them in order.
//
//   module.cpp        bindings, the settings snapshot and its defaults
//   service.cpp       the check-service client (one function per request)
//   driver.cpp        check_drc, the progress reporter, _no_log
//   connectivity.cpp  check_conn
#pragma once

#include "common/http.hpp"
#include "common/module.hpp"
#include "common/statements.hpp"

#include <string>

// Base URL of the check service that the client functions use when no host
// is given; the build may point it elsewhere. The module attribute
// DEFAULT_HOST carries it and is read at each call.
#ifndef VORLANE_CHECK_DEFAULT_HOST
#define VORLANE_CHECK_DEFAULT_HOST "http://localhost"
#endif

namespace checks {

// A value of the settings snapshot (SETTINGS[section][key]), read when the
// module loads for a function's defaults.
vl::Ref setting(PyObject* module, const char* section, const char* key);
// A default declared as text: exactly a text, or None (which then fails the
// calls that rely on it); anything else fails the loading.
vl::Ref text_default(vl::Ref value);
// A default declared as an int: a number made an int, or None.
vl::Ref int_default(vl::Ref value);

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

// A job time-out as the functions take it: any number, made an int.
vl::Ref as_timeout(PyObject* value);
// A text as a URL query component: its UTF-8 bytes percent-encoded, letters,
// digits and "-._~" unchanged. A text holding a lone surrogate has no UTF-8
// form: ValueError naming the parameter `name` (never the value, which may
// be the API key).
std::string query_component(const char* name, PyObject* text);
// The value, which must be exactly a text (a parameter's default taken late).
void require_text_argument(const char* name, PyObject* value);
// `text` with every occurrence of the API key (and its wire form) masked.
vl::Ref redact(PyObject* text, PyObject* api_key);

// The progress reporter of one call (see driver.cpp) and one line through it.
vl::Ref progress_reporter(PyObject* module, PyObject* verbose);
void say(vl::Borrowed log, vl::Borrowed text);
void say(vl::Borrowed log, const char* text);

// Runs `body`, then `cleanup` whether it failed or not, as try/finally does:
// an exception of the cleanup replaces the body's, with it as its context.
template <class Body, class Cleanup>
vl::Ref with_cleanup(Body&& body, Cleanup&& cleanup) {
  vl::Ref result;
  vl::run_finally([&] { result = body(); }, cleanup);
  return result;
}

}  // namespace checks
