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
  Ref print = vl::getattr(builtins.get(), "print");
  Ref stderr_stream = vl::getattr(vl::global(module, VL_ID("sys")).get(), VL_ID("stderr"));
  return vl::call_kw(vl::global(module, VL_ID("partial")).get(), {print.get()}, {{"file", stderr_stream.get()}});
}

void say(PyObject* log, PyObject* text) { vl::call(log, {text}); }

void say(PyObject* log, const char* text) { say(log, vl::str(text).get()); }

namespace {

// A text the service answered, as a progress line that never shows the API key.
void say_answer(PyObject* log, PyObject* answer, PyObject* api_key) {
  Ref text = vl::check(PyObject_Str(answer));
  say(log, redact(text.get(), api_key).get());
}

bool equals(PyObject* value, const char* text) {
  return vl::check(PyObject_RichCompareBool(value, vl::str(text).get(), Py_EQ)) == 1;
}

// ---------------------------------------------------------------------------
// check_drc

// The literal defaults only mark the parameters optional: the real ones come
// from the settings when the module loads (see the signature).
constexpr Param check_drc_params[] = {
    {"path"},
    {"pdk", Kind::Positional, Type::Str, false, "None"},
    {"process", Kind::Positional, Type::Str, false, "None"},
    {"timeout", Kind::Positional, Type::Any, false, "None"},
    {"host", Kind::Positional, Type::Str, false, "None"},
    {"api_key", Kind::Positional, Type::Str, false, "None"},
    {"verbose", Kind::KeywordOnly, Type::Any, false, "True"},
};

Ref check_drc(PyObject* module, const Args& args) {
  const LoadedDefaults& defaults = loaded_defaults();
  auto text_argument = [&](size_t slot, const char* name, PyObject* fallback) {
    PyObject* value = args.given(slot) ? args[slot] : fallback;
    require_text_argument(name, value);
    return value;
  };
  PyObject* pdk = text_argument(1, "pdk", defaults.pdk);
  PyObject* process = text_argument(2, "process", defaults.process);
  Ref timeout = as_timeout(args.given(3) ? args[3] : defaults.timeout);
  PyObject* host = text_argument(4, "host", defaults.host);
  PyObject* api_key = text_argument(5, "api_key", defaults.api_key);

  Ref log = progress_reporter(module, args[6]);

  Ref path_type = vl::global(module, VL_ID("Path"));
  Ref resolved = vl::call_method(vl::call(path_type.get(), {args[0]}).get(), VL_ID("resolve"));
  Ref path = vl::check(PyObject_Str(resolved.get()));
  Ref ext = vl::getattr(resolved.get(), VL_ID("suffix"));

  say(log.get(), vl::check(PyUnicode_FromFormat("uploading %R...", path.get())).get());
  Ref key = vl::call_kw(vl::global(module, VL_ID("upload_input")).get(), {path.get()},
                        {{"ext", ext.get()}, {"host", host}, {"api_key", api_key}});
  say_answer(log.get(), key.get(), api_key);

  say(log.get(), vl::check(PyUnicode_FromFormat("running DRC... [pdk=%R process=%R]...", pdk, process)).get());
  Ref job_id = vl::call_kw(vl::global(module, VL_ID("start")).get(), {key.get()},
                           {{"pdk", pdk}, {"process", process}, {"timeout", timeout.get()}, {"host", host},
                            {"api_key", api_key}});
  say_answer(log.get(), job_id.get(), api_key);

  say(log.get(),
      vl::check(PyUnicode_FromFormat("Job will time out after approximately %S seconds.", timeout.get())).get());
  say(log.get(), "You can change this by setting 'timeout' in [tool.vorlane.drc] in your project's pyproject.toml.");

  // The wait counts only the sleeps, not the time the status requests take.
  const long sleep_time = 2;
  long long total_time = 0;
  Ref sleep_seconds = vl::check(PyLong_FromLong(sleep_time));
  auto job_status = [&] {
    return vl::call_kw(vl::global(module, VL_ID("status")).get(), {job_id.get()}, {{"host", host}});
  };
  Ref s = job_status();
  say_answer(log.get(), s.get(), api_key);
  int unknown_counter = 1;

  while (vl::check(PySequence_Contains(vl::global(module, VL_ID("FINISHED_STATUSES")).get(), s.get())) == 0) {
    vl::call_method(vl::global(module, VL_ID("time")).get(), VL_ID("sleep"), {sleep_seconds.get()});
    s = job_status();
    if (equals(s.get(), "UNKNOWN")) {
      if (++unknown_counter >= 3) {
        say(log.get(), "ERROR: Too many UNKNOWN statuses in a row. Aborting..");
        s = vl::str("FAILED");
      }
    } else {
      unknown_counter = 1;
    }
    total_time += sleep_time;
    Ref elapsed = vl::check(PyLong_FromLongLong(total_time));
    if (vl::check(PyObject_RichCompareBool(elapsed.get(), timeout.get(), Py_GT)) == 1) s = vl::str("TIMEOUT");
    say_answer(log.get(), s.get(), api_key);
  }

  if (equals(s.get(), "TIMEOUT")) {
    vl::raise(PyExc_TimeoutError, "DRC job timed out after %S seconds.", timeout.get());
  }
  if (equals(s.get(), "FAILED")) vl::raise(PyExc_RuntimeError, "DRC job failed.");
  Ref report = vl::call_kw(vl::global(module, VL_ID("get")).get(), {key.get()},
                           {{"host", host}, {"api_key", api_key}});
  if (!report.is_none() && !PyUnicode_CheckExact(report.get())) vl::raise_result_type("str", report.get());
  return report;
}

constexpr vl::ModuleFunction check_drc_def{"check_drc", nullptr, check_drc_params, check_drc};

// ---------------------------------------------------------------------------
// _no_log

constexpr Param no_log_params[] = {{"args", Kind::VarArgs}, {"kwargs", Kind::VarKeywords}};

Ref no_log(PyObject*, const Args&) { return Ref::none(); }

constexpr vl::ModuleFunction no_log_def{"_no_log", nullptr, no_log_params, no_log};

}  // namespace

void add_check_drc(PyObject* module) {
  load_check_drc_defaults(module);
  const LoadedDefaults& d = loaded_defaults();
  // The signature is shown by help() and inspect: it names a configured API
  // key without showing it.
  const bool has_key = PyUnicode_Check(d.api_key) && PyUnicode_GetLength(d.api_key) > 0;
  const std::string shown_key = has_key ? "'***'" : repr_text(d.api_key);
  const std::string signature = "($module, /, path, pdk=" + repr_text(d.pdk) + ", process=" + repr_text(d.process) +
                                ", timeout=" + repr_text(d.timeout) + ", host=" + repr_text(d.host) +
                                ", api_key=" + shown_key + ", *, verbose=True)";
  add_function_with_signature<check_drc_def>(module, signature);
}

void add_no_log(PyObject* module) { vl::add_function<no_log_def>(module); }

}  // namespace checks
