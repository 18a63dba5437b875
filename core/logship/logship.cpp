// Module `logship`: bindings, constants and state in load order. Every
// binding is imported at once; nothing here is a lazy placeholder.
//
// Deployment values come from the build configuration and are plain module
// attributes, so a deployment (or a test) can point them elsewhere:
//   VORLANE_LOG_INTAKE_HOST   host of the log service's HTTPS logs intake
//   VORLANE_LOG_CLIENT_TOKEN  the service's public client token
//   VORLANE_SERVICE_DOMAIN    domain of the package's web services
// None has a value in the sources.
#include "logship/logship.hpp"

#ifndef VORLANE_LOG_INTAKE_HOST
#define VORLANE_LOG_INTAKE_HOST ""
#endif
#ifndef VORLANE_LOG_CLIENT_TOKEN
#define VORLANE_LOG_CLIENT_TOKEN ""
#endif
#ifndef VORLANE_SERVICE_DOMAIN
#define VORLANE_SERVICE_DOMAIN ""
#endif

#include <string>

namespace logship {

namespace {

void set_int(PyObject* module, const char* name, long value) {
  vl::set_global(module, name, vl::check(PyLong_FromLong(value)));
}

void exec_logship(PyObject* module) {
  for (const char* name : {"platform", "socket", "sys", "threading", "traceback"}) {
    vl::set_global(module, name, vl::import(name));
  }
  vl::import_from(module, "typing", {"Any"});
  vl::set_global(module, "httpx", vl::import("httpx"));
  // The client token travels in the intake URL, which httpx logs.
  vl::install_url_secret_filter(module);

  const std::string intake_host = VORLANE_LOG_INTAKE_HOST;
  const std::string intake_url = intake_host.empty() ? std::string() : "https://" + intake_host + "/api/v2/logs";
  vl::set_global(module, "CLIENT_TOKEN", vl::str(VORLANE_LOG_CLIENT_TOKEN));
  vl::set_global(module, "INTAKE_URL", vl::str(intake_url));
  vl::set_global(module, "SERVICE_DOMAIN", vl::str(VORLANE_SERVICE_DOMAIN));
  vl::set_global(module, "SERVICE", vl::str("vorlane-server"));
  vl::set_global(module, "SOURCE", vl::str("python"));
  set_int(module, "FLUSH_INTERVAL_S", 10);
  set_int(module, "MAX_BUFFER_SIZE", 50);
  set_int(module, "MAX_PAYLOAD_ITEMS", 50);

  vl::set_global(module, "_enabled", Py_False);
  vl::set_global(module, "_env", vl::str("unknown"));
  vl::set_global(module, "_version", vl::str(""));
  vl::set_global(module, "_buffer", vl::check(PyList_New(0)));
  vl::Ref threading = vl::global(module, VL_ID("threading"));
  vl::set_global(module, "_buffer_lock", vl::call_method(threading, VL_ID("Lock")));
  vl::set_global(module, "_flush_timer", Py_None);

  add_entry_functions(module);
  add_sending_functions(module);
  watch_forks(module);
}

}  // namespace

}  // namespace logship

VL_MODULE(logship, nullptr, logship::exec_logship)
