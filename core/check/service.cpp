// The check-service client: one function per service request, the presigned
// upload of an input file and the download of a result.
//
// Every request is a one-shot call of the HTTP client: no shared client, no
// cookie, no retry, no redirect followed. The API key travels only in the
// query of the requests that need it and is masked in any error text the
// HTTP client raises.
#include "check/check.hpp"

#include <string>

namespace checks {

namespace {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// The default host as a quoted Python string literal, so the signatures of the functions that fall
// back on DEFAULT_HOST show it as the parameter's default.
#define VL_DEFAULT_HOST_TEXT "'" VORLANE_CHECK_DEFAULT_HOST "'"

// "name=value&name=value", every value percent-encoded.
class Query {
 public:
  // Appends one "name=value" pair and puts a '&' before every pair but the first. The name is
  // written as given, and only the value goes through query_component, which is also told the
  // name. It returns the query itself so that calls chain, as in Query().add("key",
  // key).add("api_key", api_key).
  Query& add(const char* name, vl::Borrowed text) {
    if (!text_.empty()) text_ += '&';
    text_ += name;
    text_ += '=';
    text_ += query_component(name, text.get());
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

Ref request_url(vl::Borrowed host, const char* path, const Query& query) {
  Ref tail = vl::str(std::string(path) + "?" + query.text());
  return vl::check(PyUnicode_Concat(host.get(), tail.get()));
}

// The base URL a request goes to when the caller gives none: the module's
// DEFAULT_HOST, read at each call.
Ref default_host(PyObject* module) {
  // The global is read again at each call, so rebinding DEFAULT_HOST after import changes where
  // the next request goes. It is checked as if the caller had passed it as "host".
  Ref host = vl::global(module, VL_ID("DEFAULT_HOST"));
  require_text_argument("host", host.get());
  return host;
}

// Replaces the API key in the text arguments of an exception, in place, so
// that its text never shows the key; the exception stays the same object.
void mask_key(PyObject* exc, PyObject* api_key) {
  // Requests that carry no key, such as status and the upload post, pass nullptr and leave the
  // exception untouched.
  if (api_key == nullptr) return;
  // Only an args attribute that is a tuple is rewritten. A missing or non-tuple one leaves the
  // exception as it is.
  Ref args = vl::getattr_optional(exc, VL_ID("args"));
  if (!args || !PyTuple_Check(args.get())) return;
  const Py_ssize_t n = PyTuple_GET_SIZE(args.get());
  Ref masked = vl::check(PyTuple_New(n));
  bool changed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* arg = PyTuple_GET_ITEM(args.get(), i);
    // Non-text arguments are carried over as they are. Each gets its own reference because
    // PyTuple_SET_ITEM takes over the one it is given.
    Ref value = Ref::borrow(arg);
    if (PyUnicode_Check(arg)) {
      value = redact(arg, api_key);
      // The comparison is by value, so an argument that redact returns unchanged does not count as
      // a change.
      changed = changed || vl::check(PyObject_RichCompareBool(value.get(), arg, Py_NE)) == 1;
    }
    PyTuple_SET_ITEM(masked.get(), i, value.release());
  }
  // The new tuple is set only when some text changed; an exception whose text never held the key
  // keeps its own args.
  if (changed) vl::setattr(exc, VL_ID("args"), masked);
}

// httpx.<method>(url, **keywords) with redirects left to the caller, which
// takes none, and the process's TLS context instead of a new one per call;
// the API key is masked in whatever the client raises.
Ref http_call(PyObject* module, PyObject* method, vl::Borrowed url,
              std::initializer_list<std::pair<const char*, vl::Borrowed>> keywords, PyObject* api_key) {
  // httpx is looked up among the module's globals at each call, so whatever is bound there at that
  // moment does the request.
  Ref httpx = vl::global(module, VL_ID("httpx"));
  Ref function = vl::getattr(httpx, method);
  Ref kw = vl::check(PyDict_New());
  // The caller's keywords go in first. follow_redirects and verify are set after them, so they
  // replace any caller keyword of the same name.
  for (const auto& [name, value] : keywords) vl::check(PyDict_SetItemString(kw.get(), name, value.get()));
  vl::check(PyDict_SetItemString(kw.get(), "follow_redirects", Py_False));
  vl::check(PyDict_SetItemString(kw.get(), "verify", vl::default_tls_context().get()));
  Ref answer;
  // The call runs inside capture_exception, so a failure comes back as an exception object that
  // can be masked before it is raised. On failure, answer stays empty.
  Ref exc = vl::capture_exception([&] {
    Ref positional = vl::check(PyTuple_Pack(1, url.get()));
    answer = vl::check(PyObject_Call(function.get(), positional.get(), kw.get()));
  });
  if (!exc) return answer;
  mask_key(exc.get(), api_key);
  // The same exception object, now masked, is raised again, so its type and traceback reach the
  // caller.
  vl::reraise(exc);
}

// Raises unless the answer's status is 200: "Invalid API key." for 401, the
// request's own text for anything else. The body is not looked at.
template <class Text>
void check_answer(PyObject* module, vl::Borrowed response, Text&& error_text) {
  // The status is compared with the members of the HTTPStatus global by the interpreter's own
  // comparison, and any failure of that comparison is raised by vl::check.
  Ref code = vl::getattr(response, VL_ID("status_code"));
  Ref statuses = vl::global(module, VL_ID("HTTPStatus"));
  Ref ok = vl::getattr(statuses, VL_ID("OK"));
  // A result of 0 from the not-equal test means the status equals OK, and the answer passes.
  if (vl::check(PyObject_RichCompareBool(code.get(), ok.get(), Py_NE)) == 0) return;
  Ref unauthorized = vl::getattr(statuses, VL_ID("UNAUTHORIZED"));
  // A 401 raises the key message before error_text runs, while 404 or 500 reach error_text. Every
  // caller's error_text raises, so no status other than 200 returns from here.
  if (vl::check(PyObject_RichCompareBool(code.get(), unauthorized.get(), Py_EQ)) == 1) {
    vl::raise(PyExc_RuntimeError, "Invalid API key.");
  }
  error_text();
}

// Only None or an exact str passes. A str subclass, bytes or anything else raises a wrong result
// type that names "str".
Ref text_result(Ref value) {
  if (!value.is_none() && !PyUnicode_CheckExact(value.get())) vl::raise_result_type("str", value);
  return value;
}

Ref answer_text(vl::Borrowed response) { return text_result(vl::getattr(response, VL_ID("text"))); }

// URLs that the service hands out are used only when they are plain web
// URLs: a service answer must not make the client touch anything else.
// `what` names the URL with its article ("an upload URL").
void require_web_url(PyObject* url, const char* what) {
  if (PyUnicode_CheckExact(url)) {
    Ref lowered = vl::call_method(url, VL_ID("lower"));
    for (const char* scheme : {"http://", "https://"}) {
      Ref prefix = vl::str(scheme);
      // A direction of -1 matches the prefix at the start of the text.
      if (vl::check(PyUnicode_Tailmatch(lowered.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1)) == 1) return;
    }
  }
  // `what` fills the %s, which gives, for example, "answered an upload URL that is not an http(s)
  // URL."
  vl::raise(PyExc_RuntimeError, "The check service answered %s that is not an http(s) URL.", what);
}

// The job time-out the synchronous requests wait for, read from the snapshot at each call.
Ref drc_timeout(PyObject* module) { return setting(module, "drc", "timeout"); }

// A new int for each call: the 10-second client time-out of the short requests for a download URL,
// an upload URL and a status.
Ref ten_seconds() { return vl::check(PyLong_FromLong(10)); }

// ---------------------------------------------------------------------------
// get_download_url

constexpr Param get_download_url_params[] = {
    {.name = "key", .type = Type::Str, .annotation = "str"},
    {.name = "host", .type = Type::Str, .default_text = VL_DEFAULT_HOST_TEXT, .annotation = "str"},
    {.name = "api_key", .kind = Kind::KeywordOnly, .type = Type::Str, .annotation = "str"},
};

Ref get_download_url(PyObject* module, const Args& args) {
  PyObject* key = args[0];
  // The module's DEFAULT_HOST is used only when no host was passed. An explicit host is held by a
  // new reference, so both branches give an owned Ref.
  Ref host = args.given(1) ? Ref::borrow(args[1]) : default_host(module);
  PyObject* api_key = args[2];
  // Builds the query "key=<key>&api_key=<api_key>" against the host's /download-url.
  Ref url = request_url(host, "/download-url", Query().add("key", key).add("api_key", api_key));
  Ref response = http_call(module, VL_ID("get"), url, {{"timeout", ten_seconds()}}, api_key);
  check_answer(module, response, [] { vl::raise(PyExc_RuntimeError, "Could not generate temporary download url."); });
  // The answer's text is the download URL itself. get checks its scheme before using it.
  return answer_text(response);
}

constexpr vl::ModuleFunction get_download_url_def{"get_download_url", nullptr, get_download_url_params,
                                                  get_download_url, "str"};

// ---------------------------------------------------------------------------
// upload_input

constexpr Param upload_input_params[] = {
    {.name = "path", .type = Type::Str, .annotation = "str"},
    {.name = "ext", .type = Type::Str, .default_text = "'gds'", .annotation = "str"},
    {.name = "host", .type = Type::Str, .default_text = "''", .annotation = "str"},
    {.name = "api_key", .kind = Kind::KeywordOnly, .type = Type::Str, .annotation = "str"},
};

// Asks the service for presigned upload data, posts the file to that URL with its form fields, and
// returns the last segment of the stored object's key.
Ref upload_input(PyObject* module, const Args& args) {
  PyObject* path = args[0];
  PyObject* ext = args[1];
  PyObject* host = args[2];
  PyObject* api_key = args[3];
  // Called through the module's global with ext, host and api_key passed on unchanged, so whatever
  // is bound as _get_presigned_data answers.
  Ref presigned = vl::call_kw(vl::global(module, VL_ID("_get_presigned_data")), {},
                              {{"ext", ext}, {"host", host}, {"api_key", api_key}});

  Ref builtins = vl::import("builtins");
  // Opened before with_cleanup so that the close lambda has a file to close. A failing open raises
  // before any upload.
  Ref file = vl::call(vl::getattr(builtins, "open"), {path, VL_ID("rb")});
  Ref response = with_cleanup(
      [&] {
        // The presigned data must answer to ["url"] and ["fields"]; a None there fails with the
        // interpreter's TypeError.
        Ref url = vl::check(PyObject_GetItem(presigned.get(), VL_ID("url")));
        Ref fields = vl::check(PyObject_GetItem(presigned.get(), VL_ID("fields")));
        require_web_url(url.get(), "an upload URL");
        // The storage learns the file's name, not where it lives here.
        Ref os_path = vl::getattr(vl::global(module, VL_ID("os")), VL_ID("path"));
        Ref file_name = vl::call_method(os_path, VL_ID("basename"), {path});
        Ref part = vl::check(PyTuple_Pack(2, file_name.get(), file.get()));
        Ref files = vl::check(PyDict_New());
        vl::check(PyDict_SetItemString(files.get(), "file", part.get()));
        Ref sixty = vl::check(PyLong_FromLong(60));
        // A multipart post with the presigned fields as form data and the file as the "file" part,
        // named by its base name, under a 60-second time-out. The storage URL carries no API key,
        // so there is nothing to mask.
        return http_call(module, VL_ID("post"), url, {{"data", fields}, {"files", files}, {"timeout", sixty}}, nullptr);
      },
      [&] { vl::call_method(file, VL_ID("close")); });
  // %R shows the repr of path in the message.
  check_answer(module, response, [&] { vl::raise(PyExc_RuntimeError, "failed to upload %R.", path); });

  // The fields are read again because the first read lives inside the upload lambda.
  Ref fields = vl::check(PyObject_GetItem(presigned.get(), VL_ID("fields")));
  Ref key = vl::check(PyObject_GetItem(fields.get(), VL_ID("key")));
  Ref one = vl::check(PyLong_FromLong(1));
  // rsplit("/", 1) and the last item turn "a/b/c.gds" into "c.gds"; a key with no "/" comes back
  // whole.
  Ref parts = vl::call_method(key, VL_ID("rsplit"), {VL_ID("/"), one});
  Ref last = vl::check(PySequence_GetItem(parts.get(), -1));
  return text_result(last);
}

constexpr vl::ModuleFunction upload_input_def{"upload_input", nullptr, upload_input_params, upload_input, "str"};

// ---------------------------------------------------------------------------
// run

constexpr Param run_params[] = {
    {.name = "key", .type = Type::Str, .annotation = "str"},
    {.name = "pdk", .type = Type::Str, .default_text = "'generic'", .annotation = "str"},
    {.name = "process", .type = Type::Str, .default_text = "''", .annotation = "str"},
    {.name = "host", .type = Type::Str, .default_text = VL_DEFAULT_HOST_TEXT, .annotation = "str"},
    {.name = "api_key", .kind = Kind::KeywordOnly, .type = Type::Str, .annotation = "str"},
};

// Starts a job through /run and then fetches its result through the module's get, so the caller
// receives the result text, not a job id.
Ref run(PyObject* module, const Args& args) {
  PyObject* key = args[0];
  PyObject* pdk = args[1];
  PyObject* process = args[2];
  Ref host = args.given(3) ? Ref::borrow(args[3]) : default_host(module);
  PyObject* api_key = args[4];
  Query query;
  query.add("key", key).add("pdk", pdk).add("api_key", api_key);
  // The process is sent only when it is not empty, so the default '' leaves it out of the query.
  if (PyUnicode_GetLength(process) != 0) query.add("process", process);
  Ref url = request_url(host, "/run", query);
  // The client waits for the configured job time-out, read at this call, rather than the 10
  // seconds of the short requests.
  Ref response = http_call(module, VL_ID("get"), url, {{"timeout", drc_timeout(module)}}, api_key);
  check_answer(module, response, [&] { vl::raise(PyExc_RuntimeError, "Could not start DRC run for %R.", key); });
  // The body of the answer is the key of the result. It goes to get with the host already
  // resolved, so get's own default host is never used here.
  Ref result_key = answer_text(response);
  return text_result(vl::call_kw(vl::global(module, VL_ID("get")), {},
                                 {{"key", result_key}, {"host", host}, {"api_key", api_key}}));
}

constexpr vl::ModuleFunction run_def{"run", nullptr, run_params, run, "str"};

// ---------------------------------------------------------------------------
// start

// `timeout` defaults to the setting read when the module loads (add_start);
// its literal here only marks the parameter optional.
constexpr Param start_params[] = {
    {.name = "key", .type = Type::Str, .annotation = "str"},
    {.name = "pdk", .type = Type::Str, .default_text = "'generic'", .annotation = "str"},
    {.name = "process", .type = Type::Str, .default_text = "''", .annotation = "str"},
    {.name = "timeout", .default_text = "None", .annotation = "int"},
    {.name = "host", .type = Type::Str, .default_text = VL_DEFAULT_HOST_TEXT, .annotation = "str"},
    {.name = "api_key", .kind = Kind::KeywordOnly, .type = Type::Str, .annotation = "str"},
};

// Like run, but returns the service's answer at once instead of fetching a result. The time-out is
// both sent to the service and used as the client's own wait.
Ref start(PyObject* module, const Args& args) {
  PyObject* key = args[0];
  PyObject* pdk = args[1];
  PyObject* process = args[2];
  Ref timeout = as_timeout(args[3]);
  Ref host = args.given(4) ? Ref::borrow(args[4]) : default_host(module);
  PyObject* api_key = args[5];
  // The time-out as text for the query: 600 becomes "600".
  Ref timeout_text = vl::text_of(timeout);
  Query query;
  // The query is written in this order: key, pdk, timeout and api_key, then process when it is not
  // empty.
  query.add("key", key).add("pdk", pdk).add("timeout", timeout_text).add("api_key", api_key);
  if (PyUnicode_GetLength(process) != 0) query.add("process", process);
  Ref url = request_url(host, "/start", query);
  Ref response = http_call(module, VL_ID("get"), url, {{"timeout", timeout}}, api_key);
  check_answer(module, response, [&] { vl::raise(PyExc_RuntimeError, "Could not start DRC run for %R.", key); });
  return answer_text(response);
}

constexpr vl::ModuleFunction start_def{"start", nullptr, start_params, start, "str"};

// ---------------------------------------------------------------------------
// status

constexpr Param status_params[] = {
    {.name = "job_id", .type = Type::Str, .annotation = "str"},
    {.name = "host", .type = Type::Str, .default_text = VL_DEFAULT_HOST_TEXT, .annotation = "str"},
};

// The job id alone identifies the job, so no API key is sent and no error text needs masking.
Ref status(PyObject* module, const Args& args) {
  PyObject* job_id = args[0];
  Ref host = args.given(1) ? Ref::borrow(args[1]) : default_host(module);
  Ref url = request_url(host, "/status", Query().add("job_id", job_id));
  Ref response = http_call(module, VL_ID("get"), url, {{"timeout", ten_seconds()}}, nullptr);
  check_answer(module, response, [&] {
    vl::raise(PyExc_RuntimeError, "Could not get status for job with job_id %U.", job_id);
  });
  return answer_text(response);
}

constexpr vl::ModuleFunction status_def{"status", nullptr, status_params, status, "str"};

// ---------------------------------------------------------------------------
// get

constexpr Param get_params[] = {
    {.name = "key", .type = Type::Str, .annotation = "str"},
    {.name = "host", .type = Type::Str, .default_text = "''", .annotation = "str"},
    {.name = "api_key", .kind = Kind::KeywordOnly, .type = Type::Str, .annotation = "str"},
};

// Makes two requests: the download URL through the module's get_download_url global, then the
// download of that URL.
Ref get(PyObject* module, const Args& args) {
  PyObject* key = args[0];
  PyObject* host = args[1];
  PyObject* api_key = args[2];
  // The key is passed by position and the host as given, so the default '' reaches
  // get_download_url as an explicit host.
  Ref url = vl::call_kw(vl::global(module, VL_ID("get_download_url")), {key}, {{"host", host}, {"api_key", api_key}});
  require_web_url(url.get(), "a download URL");
  // The key is passed only so that errors are masked; the download URL's query is not built here.
  Ref response = http_call(module, VL_ID("get"), url, {{"timeout", drc_timeout(module)}}, api_key);
  check_answer(module, response, [&] {
    vl::raise(PyExc_RuntimeError, "Could not get DRC result for object %U.", key);
  });
  return answer_text(response);
}

constexpr vl::ModuleFunction get_def{"get", nullptr, get_params, get, "str"};

// ---------------------------------------------------------------------------
// _get_presigned_data

constexpr Param get_presigned_data_params[] = {
    {.name = "ext", .type = Type::Str, .default_text = "'gds'", .annotation = "str"},
    {.name = "host", .type = Type::Str, .default_text = VL_DEFAULT_HOST_TEXT, .annotation = "str"},
    {.name = "api_key", .kind = Kind::KeywordOnly, .type = Type::Str, .annotation = "str"},
};

// Returns the service's JSON answer, whose "url" and "fields" entries upload_input reads.
Ref get_presigned_data(PyObject* module, const Args& args) {
  PyObject* ext = args[0];
  Ref host = args.given(1) ? Ref::borrow(args[1]) : default_host(module);
  PyObject* api_key = args[2];
  Ref url = request_url(host, "/upload-url", Query().add("ext", ext).add("api_key", api_key));
  Ref response = http_call(module, VL_ID("get"), url, {{"timeout", ten_seconds()}}, api_key);
  check_answer(module, response, [] { vl::raise(PyExc_RuntimeError, "Could not generate temporary upload url."); });
  Ref data = vl::call_method(response, VL_ID("json"));
  // None or an exact dict passes. A JSON list or number raises a wrong result type that names
  // "dict".
  if (!data.is_none() && !PyDict_CheckExact(data.get())) vl::raise_result_type("dict", data);
  return data;
}

constexpr vl::ModuleFunction get_presigned_data_def{"_get_presigned_data", nullptr, get_presigned_data_params,
                                                    get_presigned_data, "dict"};

}  // namespace

// Each add_ function registers one definition on the module under the name given in it.
void add_get_download_url(PyObject* module) { vl::add_function<get_download_url_def>(module); }
void add_upload_input(PyObject* module) { vl::add_function<upload_input_def>(module); }
void add_run(PyObject* module) { vl::add_function<run_def>(module); }

void add_start(PyObject* module) {
  // `start`'s default time-out, evaluated once when the module loads.
  Ref timeout = int_default(setting(module, "drc", "timeout"));
  // The time-out default is set on the function after it is registered, replacing the None of its
  // signature. It keeps the setting's value at load, while run and get read the setting again at
  // each call.
  vl::set_default(vl::add_function<start_def>(module), "timeout", timeout);
}

void add_status(PyObject* module) { vl::add_function<status_def>(module); }
void add_get(PyObject* module) { vl::add_function<get_def>(module); }
void add_get_presigned_data(PyObject* module) { vl::add_function<get_presigned_data_def>(module); }

}  // namespace checks
