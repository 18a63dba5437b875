// check_drc: uploads a GDS file, starts a batch DRC job, polls its status
// every two seconds and returns the job's report; and the progress reporter
// that check_drc and check_conn share.
#include "check/check.hpp"

namespace checks {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// The progress reporter: one line per call on the standard error stream of
// this moment, or the module's no-op reporter.
Ref progress_reporter(PyObject* module, PyObject* verbose) {
  if (vl::check(PyObject_IsTrue(verbose)) == 0) return vl::global(module, VL_ID("_no_log"));
  Ref builtins = vl::import("builtins");
  Ref print = vl::getattr(builtins, "print");
  Ref stderr_stream = vl::getattr(vl::global(module, VL_ID("sys")), VL_ID("stderr"));
  return vl::call_kw(vl::global(module, VL_ID("partial")), {print}, {{"file", stderr_stream}});
}

void say(vl::Borrowed log, vl::Borrowed text) { vl::call(log, {text}); }

void say(vl::Borrowed log, const char* text) { say(log, vl::str(text)); }

namespace {

// A text the service answered, as a progress line that never shows the API key.
void say_answer(vl::Borrowed log, vl::Borrowed answer, PyObject* api_key) {
  Ref text = vl::text_of(answer);
  say(log, redact(text.get(), api_key));
}

bool equals(PyObject* value, const char* text) {
  return vl::check(PyObject_RichCompareBool(value, vl::str(text).get(), Py_EQ)) == 1;
}

// ---------------------------------------------------------------------------
// check_drc

// The literal defaults only mark the parameters optional: the real ones are
// read from the settings when the module loads (add_check_drc).
constexpr Param check_drc_params[] = {
    {"path"},
    {.name = "pdk", .type = Type::Str, .default_text = "None", .annotation = "str"},
    {.name = "process", .type = Type::Str, .default_text = "None", .annotation = "str"},
    {.name = "timeout", .default_text = "None", .annotation = "int"},
    {.name = "host", .type = Type::Str, .default_text = "None", .annotation = "str"},
    {.name = "api_key", .type = Type::Str, .default_text = "None", .annotation = "str"},
    {.name = "verbose", .kind = Kind::KeywordOnly, .default_text = "True"},
};

Ref check_drc(PyObject* module, const Args& args) {
  PyObject* given_path = args[0];
  PyObject* pdk = args[1];
  PyObject* process = args[2];
  PyObject* given_timeout = args[3];
  PyObject* host = args[4];
  PyObject* api_key = args[5];
  PyObject* verbose = args[6];
  // A default taken from the settings may be None: it fails as a given None would.
  require_text_argument("pdk", pdk);
  require_text_argument("process", process);
  Ref timeout = as_timeout(given_timeout);
  require_text_argument("host", host);
  require_text_argument("api_key", api_key);

  Ref log = progress_reporter(module, verbose);

  Ref path_type = vl::global(module, VL_ID("Path"));
  Ref resolved = vl::call_method(vl::call(path_type, {given_path}), VL_ID("resolve"));
  Ref path = vl::check(PyObject_Str(resolved.get()));
  Ref ext = vl::getattr(resolved, VL_ID("suffix"));

  say(log, vl::check(PyUnicode_FromFormat("uploading %R...", path.get())));
  Ref key = vl::call_kw(vl::global(module, VL_ID("upload_input")), {path},
                        {{"ext", ext}, {"host", host}, {"api_key", api_key}});
  say_answer(log, key, api_key);

  say(log, vl::check(PyUnicode_FromFormat("running DRC... [pdk=%R process=%R]...", pdk, process)));
  Ref job_id = vl::call_kw(vl::global(module, VL_ID("start")), {key},
                           {{"pdk", pdk}, {"process", process}, {"timeout", timeout}, {"host", host},
                            {"api_key", api_key}});
  say_answer(log, job_id, api_key);

  say(log,
      vl::check(PyUnicode_FromFormat("Job will time out after approximately %S seconds.", timeout.get())));
  say(log, "You can change this by setting 'timeout' in [tool.vorlane.drc] in your project's pyproject.toml.");

  // The wait counts only the sleeps, not the time the status requests take.
  const long sleep_time = 2;
  long long total_time = 0;
  Ref sleep_seconds = vl::check(PyLong_FromLong(sleep_time));
  auto job_status = [&] {
    return vl::call_kw(vl::global(module, VL_ID("status")), {job_id}, {{"host", host}});
  };
  Ref s = job_status();
  say_answer(log, s, api_key);
  int unknown_counter = 1;

  while (vl::check(PySequence_Contains(vl::global(module, VL_ID("FINISHED_STATUSES")).get(), s.get())) == 0) {
    vl::call_method(vl::global(module, VL_ID("time")), VL_ID("sleep"), {sleep_seconds});
    s = job_status();
    if (equals(s.get(), "UNKNOWN")) {
      if (++unknown_counter >= 3) {
        say(log, "ERROR: Too many UNKNOWN statuses in a row. Aborting..");
        s = vl::str("FAILED");
      }
    } else {
      unknown_counter = 1;
    }
    total_time += sleep_time;
    Ref elapsed = vl::check(PyLong_FromLongLong(total_time));
    if (vl::check(PyObject_RichCompareBool(elapsed.get(), timeout.get(), Py_GT)) == 1) s = vl::str("TIMEOUT");
    say_answer(log, s, api_key);
  }

  if (equals(s.get(), "TIMEOUT")) {
    vl::raise(PyExc_TimeoutError, "DRC job timed out after %S seconds.", timeout.get());
  }
  if (equals(s.get(), "FAILED")) vl::raise(PyExc_RuntimeError, "DRC job failed.");
  Ref report = vl::call_kw(vl::global(module, VL_ID("get")), {key},
                           {{"host", host}, {"api_key", api_key}});
  if (!report.is_none() && !PyUnicode_CheckExact(report.get())) vl::raise_result_type("str", report);
  return report;
}

constexpr vl::ModuleFunction check_drc_def{"check_drc", nullptr, check_drc_params, check_drc, "str"};

// ---------------------------------------------------------------------------
// _no_log

constexpr Param no_log_params[] = {
    {.name = "args", .kind = Kind::VarArgs, .annotation = "Any"},
    {.name = "kwargs", .kind = Kind::VarKeywords, .annotation = "Any"},
};

Ref no_log(PyObject*, const Args&) { return Ref::none(); }

constexpr vl::ModuleFunction no_log_def{"_no_log", nullptr, no_log_params, no_log, "None"};

}  // namespace

void add_check_drc(PyObject* module) {
  // The defaults, evaluated once in the order the parameters are declared,
  // as a def statement evaluates its defaults.
  Ref pdk = setting(module, "drc", "pdk");
  if (!vl::truthy(pdk)) pdk = setting(module, "pdk", "name");
  pdk = text_default(pdk);
  Ref process = text_default(setting(module, "drc", "process"));
  Ref timeout = int_default(setting(module, "drc", "timeout"));
  Ref host = text_default(setting(module, "drc", "host"));
  Ref api_key = text_default(setting(module, "api", "key"));

  PyObject* function = vl::add_function<check_drc_def>(module);
  vl::set_default(function, "pdk", pdk);
  vl::set_default(function, "process", process);
  vl::set_default(function, "timeout", timeout);
  vl::set_default(function, "host", host);
  // help() and inspect show the signature: it names a configured API key without showing it.
  const bool has_key = PyUnicode_Check(api_key.get()) && PyUnicode_GetLength(api_key.get()) > 0;
  vl::set_default(function, "api_key", api_key, has_key ? vl::str("***") : Ref());
}

void add_no_log(PyObject* module) { vl::add_function<no_log_def>(module); }

}  // namespace checks
