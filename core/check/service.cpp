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

#define VL_DEFAULT_HOST_TEXT "'" VORLANE_CHECK_DEFAULT_HOST "'"

// "name=value&name=value", every value percent-encoded.
class Query {
 public:
  Query& add(const char* name, PyObject* text) {
    if (!text_.empty()) text_ += '&';
    text_ += name;
    text_ += '=';
    text_ += query_component(text);
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

Ref request_url(PyObject* host, const char* path, const Query& query) {
  Ref tail = vl::str(std::string(path) + "?" + query.text());
  return vl::check(PyUnicode_Concat(host, tail.get()));
}

// `host`, or the module's default host when the caller left it out.
Ref host_argument(PyObject* module, const Args& args, size_t slot) {
  if (args.given(slot)) return Ref::borrow(args[slot]);
  Ref host = vl::global(module, VL_ID("DEFAULT_HOST"));
  require_text_argument("host", host.get());
  return host;
}

// Replaces the API key in the text arguments of an exception, in place, so
// that its text never shows the key; the exception stays the same object.
void mask_key(PyObject* exc, PyObject* api_key) {
  if (api_key == nullptr) return;
  Ref args = vl::getattr_optional(exc, VL_ID("args"));
  if (!args || !PyTuple_Check(args.get())) return;
  const Py_ssize_t n = PyTuple_GET_SIZE(args.get());
  Ref masked = vl::check(PyTuple_New(n));
  bool changed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* arg = PyTuple_GET_ITEM(args.get(), i);
    Ref value = Ref::borrow(arg);
    if (PyUnicode_Check(arg)) {
      value = redact(arg, api_key);
      changed = changed || vl::check(PyObject_RichCompareBool(value.get(), arg, Py_NE)) == 1;
    }
    PyTuple_SET_ITEM(masked.get(), i, value.release());
  }
  if (changed) vl::setattr(exc, VL_ID("args"), masked.get());
}

// httpx.<method>(url, **keywords) with redirects left to the caller, which
// takes none, and the process's TLS context instead of a new one per call;
// the API key is masked in whatever the client raises.
Ref http_call(PyObject* module, PyObject* method, PyObject* url,
              std::initializer_list<std::pair<const char*, PyObject*>> keywords, PyObject* api_key) {
  Ref httpx = vl::global(module, VL_ID("httpx"));
  Ref function = vl::getattr(httpx.get(), method);
  Ref kw = vl::check(PyDict_New());
  for (const auto& [name, value] : keywords) vl::check(PyDict_SetItemString(kw.get(), name, value));
  vl::check(PyDict_SetItemString(kw.get(), "follow_redirects", Py_False));
  vl::check(PyDict_SetItemString(kw.get(), "verify", vl::default_tls_context().get()));
  try {
    Ref positional = vl::check(PyTuple_Pack(1, url));
    return vl::check(PyObject_Call(function.get(), positional.get(), kw.get()));
  } catch (const vl::PyErrSet&) {
    Ref exc = vl::catch_exception();
    mask_key(exc.get(), api_key);
    vl::reraise(exc.get());
  }
}

// Raises unless the answer's status is 200: "Invalid API key." for 401, the
// request's own text for anything else. The body is not looked at.
template <class Text>
void check_answer(PyObject* module, PyObject* response, Text&& error_text) {
  Ref code = vl::getattr(response, VL_ID("status_code"));
  Ref statuses = vl::global(module, VL_ID("HTTPStatus"));
  Ref ok = vl::getattr(statuses.get(), VL_ID("OK"));
  if (vl::check(PyObject_RichCompareBool(code.get(), ok.get(), Py_NE)) == 0) return;
  Ref unauthorized = vl::getattr(statuses.get(), VL_ID("UNAUTHORIZED"));
  if (vl::check(PyObject_RichCompareBool(code.get(), unauthorized.get(), Py_EQ)) == 1) {
    vl::raise(PyExc_RuntimeError, "Invalid API key.");
  }
  error_text();
}

Ref text_result(Ref value) {
  if (!value.is_none() && !PyUnicode_CheckExact(value.get())) vl::raise_result_type("str", value.get());
  return value;
}

Ref answer_text(PyObject* response) { return text_result(vl::getattr(response, VL_ID("text"))); }

// URLs that the service hands out are used only when they are plain web
// URLs: a service answer must not make the client touch anything else.
// `what` names the URL with its article ("an upload URL").
void require_web_url(PyObject* url, const char* what) {
  if (PyUnicode_CheckExact(url)) {
    Ref lowered = vl::call_method(url, VL_ID("lower"));
    for (const char* scheme : {"http://", "https://"}) {
      Ref prefix = vl::str(scheme);
      if (vl::check(PyUnicode_Tailmatch(lowered.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1)) == 1) return;
    }
  }
  vl::raise(PyExc_RuntimeError, "The check service answered %s that is not an http(s) URL.", what);
}

Ref drc_timeout(PyObject* module) {
  Ref settings = vl::global(module, VL_ID("SETTINGS"));
  Ref drc = vl::check(PyObject_GetItem(settings.get(), vl::str("drc").get()));
  return vl::check(PyObject_GetItem(drc.get(), vl::str("timeout").get()));
}

Ref ten_seconds() { return vl::check(PyLong_FromLong(10)); }

// Calls a module-level function by name, read at this call.
Ref call_global(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args,
                std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
  return vl::call_kw(vl::global(module, name).get(), args, kwargs);
}

// ---------------------------------------------------------------------------
// get_download_url

constexpr Param get_download_url_params[] = {
    {"key", Kind::Positional, Type::Str},
    {"host", Kind::Positional, Type::Str, false, VL_DEFAULT_HOST_TEXT},
    {"api_key", Kind::KeywordOnly, Type::Str},
};

Ref get_download_url(PyObject* module, const Args& args) {
  Ref host = host_argument(module, args, 1);
  PyObject* api_key = args[2];
  Ref url = request_url(host.get(), "/download-url", Query().add("key", args[0]).add("api_key", api_key));
  Ref response = http_call(module, VL_ID("get"), url.get(), {{"timeout", ten_seconds().get()}}, api_key);
  check_answer(module, response.get(),
               [] { vl::raise(PyExc_RuntimeError, "Could not generate temporary download url."); });
  return answer_text(response.get());
}

constexpr vl::ModuleFunction get_download_url_def{"get_download_url", nullptr, get_download_url_params,
                                                  get_download_url};

// ---------------------------------------------------------------------------
// upload_input

constexpr Param upload_input_params[] = {
    {"path", Kind::Positional, Type::Str},
    {"ext", Kind::Positional, Type::Str, false, "'gds'"},
    {"host", Kind::Positional, Type::Str, false, "''"},
    {"api_key", Kind::KeywordOnly, Type::Str},
};

Ref upload_input(PyObject* module, const Args& args) {
  PyObject* path = args[0];
  Ref presigned = call_global(module, VL_ID("_get_presigned_data"), {},
                              {{"ext", args[1]}, {"host", args[2]}, {"api_key", args[3]}});

  Ref builtins = vl::import("builtins");
  Ref file = vl::call(vl::getattr(builtins.get(), "open").get(), {path, VL_ID("rb")});
  Ref response = with_cleanup(
      [&] {
        Ref url = vl::check(PyObject_GetItem(presigned.get(), VL_ID("url")));
        Ref fields = vl::check(PyObject_GetItem(presigned.get(), VL_ID("fields")));
        require_web_url(url.get(), "an upload URL");
        // The storage learns the file's name, not where it lives here.
        Ref os_path = vl::getattr(vl::global(module, VL_ID("os")).get(), VL_ID("path"));
        Ref file_name = vl::call_method(os_path.get(), VL_ID("basename"), {path});
        Ref part = vl::check(PyTuple_Pack(2, file_name.get(), file.get()));
        Ref files = vl::check(PyDict_New());
        vl::check(PyDict_SetItemString(files.get(), "file", part.get()));
        Ref sixty = vl::check(PyLong_FromLong(60));
        return http_call(module, VL_ID("post"), url.get(),
                         {{"data", fields.get()}, {"files", files.get()}, {"timeout", sixty.get()}}, nullptr);
      },
      [&] { vl::call_method(file.get(), VL_ID("close")); });
  check_answer(module, response.get(), [&] { vl::raise(PyExc_RuntimeError, "failed to upload %R.", path); });

  Ref fields = vl::check(PyObject_GetItem(presigned.get(), VL_ID("fields")));
  Ref key = vl::check(PyObject_GetItem(fields.get(), VL_ID("key")));
  Ref one = vl::check(PyLong_FromLong(1));
  Ref parts = vl::call_method(key.get(), VL_ID("rsplit"), {VL_ID("/"), one.get()});
  Ref last = vl::check(PySequence_GetItem(parts.get(), -1));
  return text_result(last);
}

constexpr vl::ModuleFunction upload_input_def{"upload_input", nullptr, upload_input_params, upload_input};

// ---------------------------------------------------------------------------
// run

constexpr Param run_params[] = {
    {"key", Kind::Positional, Type::Str},
    {"pdk", Kind::Positional, Type::Str, false, "'generic'"},
    {"process", Kind::Positional, Type::Str, false, "''"},
    {"host", Kind::Positional, Type::Str, false, VL_DEFAULT_HOST_TEXT},
    {"api_key", Kind::KeywordOnly, Type::Str},
};

Ref run(PyObject* module, const Args& args) {
  PyObject* key = args[0];
  PyObject* process = args[2];
  Ref host = host_argument(module, args, 3);
  PyObject* api_key = args[4];
  Query query;
  query.add("key", key).add("pdk", args[1]).add("api_key", api_key);
  if (PyUnicode_GetLength(process) != 0) query.add("process", process);
  Ref url = request_url(host.get(), "/run", query);
  Ref response = http_call(module, VL_ID("get"), url.get(), {{"timeout", drc_timeout(module).get()}}, api_key);
  check_answer(module, response.get(), [&] { vl::raise(PyExc_RuntimeError, "Could not start DRC run for %R.", key); });
  Ref result_key = answer_text(response.get());
  return text_result(
      call_global(module, VL_ID("get"), {}, {{"key", result_key.get()}, {"host", host.get()}, {"api_key", api_key}}));
}

constexpr vl::ModuleFunction run_def{"run", nullptr, run_params, run};

// ---------------------------------------------------------------------------
// start

// `timeout` defaults to the setting at load; its literal here only marks the
// parameter optional (the signature shows the real default).
constexpr Param start_params[] = {
    {"key", Kind::Positional, Type::Str},
    {"pdk", Kind::Positional, Type::Str, false, "'generic'"},
    {"process", Kind::Positional, Type::Str, false, "''"},
    {"timeout", Kind::Positional, Type::Any, false, "None"},
    {"host", Kind::Positional, Type::Str, false, VL_DEFAULT_HOST_TEXT},
    {"api_key", Kind::KeywordOnly, Type::Str},
};

Ref start(PyObject* module, const Args& args) {
  PyObject* key = args[0];
  PyObject* process = args[2];
  Ref timeout = as_timeout(args.given(3) ? args[3] : loaded_defaults().start_timeout);
  Ref host = host_argument(module, args, 4);
  PyObject* api_key = args[5];
  Ref timeout_text = vl::check(PyObject_Str(timeout.get()));
  Query query;
  query.add("key", key).add("pdk", args[1]).add("timeout", timeout_text.get()).add("api_key", api_key);
  if (PyUnicode_GetLength(process) != 0) query.add("process", process);
  Ref url = request_url(host.get(), "/start", query);
  Ref response = http_call(module, VL_ID("get"), url.get(), {{"timeout", timeout.get()}}, api_key);
  check_answer(module, response.get(), [&] { vl::raise(PyExc_RuntimeError, "Could not start DRC run for %R.", key); });
  return answer_text(response.get());
}

constexpr vl::ModuleFunction start_def{"start", nullptr, start_params, start};

// ---------------------------------------------------------------------------
// status

constexpr Param status_params[] = {
    {"job_id", Kind::Positional, Type::Str},
    {"host", Kind::Positional, Type::Str, false, VL_DEFAULT_HOST_TEXT},
};

Ref status(PyObject* module, const Args& args) {
  PyObject* job_id = args[0];
  Ref host = host_argument(module, args, 1);
  Ref url = request_url(host.get(), "/status", Query().add("job_id", job_id));
  Ref response = http_call(module, VL_ID("get"), url.get(), {{"timeout", ten_seconds().get()}}, nullptr);
  check_answer(module, response.get(), [&] {
    vl::raise(PyExc_RuntimeError, "Could not get status for job with job_id %U.", job_id);
  });
  return answer_text(response.get());
}

constexpr vl::ModuleFunction status_def{"status", nullptr, status_params, status};

// ---------------------------------------------------------------------------
// get

constexpr Param get_params[] = {
    {"key", Kind::Positional, Type::Str},
    {"host", Kind::Positional, Type::Str, false, "''"},
    {"api_key", Kind::KeywordOnly, Type::Str},
};

Ref get(PyObject* module, const Args& args) {
  PyObject* key = args[0];
  Ref url = call_global(module, VL_ID("get_download_url"), {key}, {{"host", args[1]}, {"api_key", args[2]}});
  require_web_url(url.get(), "a download URL");
  Ref response = http_call(module, VL_ID("get"), url.get(), {{"timeout", drc_timeout(module).get()}}, args[2]);
  check_answer(module, response.get(), [&] {
    vl::raise(PyExc_RuntimeError, "Could not get DRC result for object %U.", key);
  });
  return answer_text(response.get());
}

constexpr vl::ModuleFunction get_def{"get", nullptr, get_params, get};

// ---------------------------------------------------------------------------
// _get_presigned_data

constexpr Param get_presigned_data_params[] = {
    {"ext", Kind::Positional, Type::Str, false, "'gds'"},
    {"host", Kind::Positional, Type::Str, false, VL_DEFAULT_HOST_TEXT},
    {"api_key", Kind::KeywordOnly, Type::Str},
};

Ref get_presigned_data(PyObject* module, const Args& args) {
  Ref host = host_argument(module, args, 1);
  PyObject* api_key = args[2];
  Ref url = request_url(host.get(), "/upload-url", Query().add("ext", args[0]).add("api_key", api_key));
  Ref response = http_call(module, VL_ID("get"), url.get(), {{"timeout", ten_seconds().get()}}, api_key);
  check_answer(module, response.get(),
               [] { vl::raise(PyExc_RuntimeError, "Could not generate temporary upload url."); });
  Ref data = vl::call_method(response.get(), VL_ID("json"));
  if (!data.is_none() && !PyDict_CheckExact(data.get())) vl::raise_result_type("dict", data.get());
  return data;
}

constexpr vl::ModuleFunction get_presigned_data_def{"_get_presigned_data", nullptr, get_presigned_data_params,
                                                    get_presigned_data};

}  // namespace

void add_get_download_url(PyObject* module) { vl::add_function<get_download_url_def>(module); }
void add_upload_input(PyObject* module) { vl::add_function<upload_input_def>(module); }
void add_run(PyObject* module) { vl::add_function<run_def>(module); }

void add_start(PyObject* module) {
  load_start_defaults(module);
  const std::string signature = "($module, /, key, pdk='generic', process='', timeout=" +
                                repr_text(loaded_defaults().start_timeout) + ", host=" VL_DEFAULT_HOST_TEXT
                                ", *, api_key)";
  add_function_with_signature<start_def>(module, signature);
}

void add_status(PyObject* module) { vl::add_function<status_def>(module); }
void add_get(PyObject* module) { vl::add_function<get_def>(module); }
void add_get_presigned_data(PyObject* module) { vl::add_function<get_presigned_data_def>(module); }

}  // namespace checks
