// Telemetry entries: init, the error and warning entries, the normalised
// error, the environment name from the configured API host, the time stamp.
#include "logship/logship.hpp"

#include <string>

namespace logship {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

namespace {

using vl::global;

// Keys are interned names: a key made from a C string for every entry would
// cost an allocation and a look-up in the interned texts each time.
void set_item(vl::Borrowed dict, PyObject* key, vl::Borrowed value) {
  vl::check(PyDict_SetItem(dict.get(), key, value.get()));
}

// The value as an f-string shows it: a text as it is, anything else as str().
Ref shown(PyObject* value) { return PyUnicode_CheckExact(value) ? Ref::borrow(value) : vl::text_of(value); }

// ---------------------------------------------------------------------------
// init

Ref init(PyObject* module, const Args&) {
  // `from vorlane import __version__`, at each call.
  Ref package = vl::import("vorlane");
  Ref version = vl::getattr_optional(package, VL_ID("__version__"));
  if (!version) vl::raise(PyExc_ImportError, "cannot import name '__version__' from 'vorlane'");
  vl::set_global(module, "_version", version);
  Ref env = vl::call(global(module, VL_ID("_resolve_environment")));
  vl::set_global(module, "_env", env);
  enable_and_start_chain(module);
  return Ref::none();
}

constexpr vl::ModuleFunction init_def{"init", nullptr, {}, init, "None"};
constexpr vl::ModuleFunction shutdown_def{"shutdown", nullptr, {}, shutdown, "None"};

// ---------------------------------------------------------------------------
// Entries

Ref now_ms_of(PyObject* module);

// The fields every entry shares, after "message" and "status".
void add_common_fields(PyObject* module, PyObject* entry) {
  set_item(entry, VL_ID("service"), global(module, VL_ID("SERVICE")));
  set_item(entry, VL_ID("ddsource"), global(module, VL_ID("SOURCE")));
  Ref env = global(module, VL_ID("_env"));
  Ref version = global(module, VL_ID("_version"));
  Ref tags = vl::concat({VL_ID("env:"), shown(env.get()), VL_ID(",version:"), shown(version.get())});
  set_item(entry, VL_ID("ddtags"), tags);
  Ref host = vl::call_method(global(module, VL_ID("socket")), VL_ID("gethostname"));
  set_item(entry, VL_ID("hostname"), vl::concat({VL_ID("vln-server-"), shown(host.get())}));
  set_item(entry, VL_ID("date"), now_ms_of(module));
}

// The fixed context keys, then the caller's: a caller key of the same name
// replaces the fixed value in its place.
Ref context_of(PyObject* module, PyObject* context, bool with_os) {
  Ref result = vl::check(PyDict_New());
  set_item(result, VL_ID("server_version"), global(module, VL_ID("_version")));
  Ref platform = global(module, VL_ID("platform"));
  set_item(result, VL_ID("python_version"), vl::call_method(platform, VL_ID("python_version")));
  if (with_os) {
    set_item(result, VL_ID("os_platform"), vl::getattr(global(module, VL_ID("sys")), VL_ID("platform")));
    set_item(result, VL_ID("os_release"), vl::call_method(platform, VL_ID("release")));
  }
  if (context != Py_None) vl::check(PyDict_Update(result.get(), context));
  return result;
}

constexpr Param track_error_params[] = {
    {"error", Kind::Positional},
    {"context", Kind::Positional, Type::Dict, true, "None"},
};

Ref track_error(PyObject* module, const Args& args) {
  PyObject* error = args[0];
  PyObject* context = args[1];
  if (!vl::truthy(global(module, VL_ID("_enabled")))) return Ref::none();
  Ref normalized = vl::call(global(module, VL_ID("_normalize_error")), {error});
  Ref kind = vl::check(PyObject_GetItem(normalized.get(), VL_ID("kind")));
  Ref message = vl::check(PyObject_GetItem(normalized.get(), VL_ID("message")));
  Ref stack = vl::check(PyObject_GetItem(normalized.get(), VL_ID("stack")));

  Ref entry = vl::check(PyDict_New());
  if (vl::truthy(message)) {
    set_item(entry, VL_ID("message"), message);
  } else {
    set_item(entry, VL_ID("message"), VL_ID("Unknown error"));
  }
  set_item(entry, VL_ID("status"), VL_ID("error"));
  add_common_fields(module, entry.get());
  Ref details = vl::check(PyDict_New());
  set_item(details, VL_ID("kind"), kind);
  set_item(details, VL_ID("message"), message);
  set_item(details, VL_ID("stack"), stack);
  set_item(entry, VL_ID("error"), details);
  set_item(entry, VL_ID("context"), context_of(module, context, true));
  enqueue_entry(module, entry.get());
  return Ref::none();
}

constexpr vl::ModuleFunction track_error_def{"track_error", nullptr, track_error_params, track_error, "None"};

constexpr Param track_warning_params[] = {
    {"message", Kind::Positional, Type::Str},
    {"context", Kind::Positional, Type::Dict, true, "None"},
};

Ref track_warning(PyObject* module, const Args& args) {
  PyObject* message = args[0];
  PyObject* context = args[1];
  if (!vl::truthy(global(module, VL_ID("_enabled")))) return Ref::none();
  Ref entry = vl::check(PyDict_New());
  set_item(entry, VL_ID("message"), vl::mask_url_secrets(message));
  set_item(entry, VL_ID("status"), VL_ID("warn"));
  add_common_fields(module, entry.get());
  set_item(entry, VL_ID("context"), context_of(module, context, false));
  enqueue_entry(module, entry.get());
  return Ref::none();
}

constexpr vl::ModuleFunction track_warning_def{"track_warning", nullptr, track_warning_params, track_warning, "None"};

// ---------------------------------------------------------------------------
// _resolve_environment

Ref environment_of_host(PyObject* module, PyObject* host) {
  Ref domain = vl::check(PyObject_Str(global(module, VL_ID("SERVICE_DOMAIN")).get()));
  struct Known {
    const char* label;
    const char* environment;
  };
  static constexpr Known kKnown[] = {{"prod.", "production"}, {"api.", "production"},   {"dev.", "development"},
                                     {"api.dev.", "development"}, {"demo.", "staging"}, {"trial.", "trial"}};
  for (const Known& known : kKnown) {
    Ref name = vl::check(PyUnicode_FromFormat("%s%U", known.label, domain.get()));
    if (vl::check(PyObject_RichCompareBool(host, name.get(), Py_EQ)) == 1) return vl::str(known.environment);
  }
  return vl::str("unknown");
}

Ref resolve_environment(PyObject* module, const Args&) {
  Ref result;
  Ref failure = vl::capture_exception([&] {
    Ref settings = vl::import("vorlane.settings");
    Ref values = vl::call_method(settings, VL_ID("get_settings"));
    Ref api = vl::call_method(values, VL_ID("get"), {vl::str("api"), vl::check(PyDict_New())});
    Ref domain = vl::check(PyObject_Str(global(module, VL_ID("SERVICE_DOMAIN")).get()));
    Ref production = vl::check(PyUnicode_FromFormat("https://api.%U", domain.get()));
    Ref address = vl::call_method(api, VL_ID("get"), {vl::str("host"), production});
    Ref host = vl::str("");
    if (!address.is_none()) {
      if (!PyUnicode_Check(address.get())) vl::raise_argument_type("api.host", "str", address.get());
      Ref parse = vl::import("urllib.parse");
      Ref parsed = vl::call_method(parse, VL_ID("urlparse"), {address});
      Ref hostname = vl::getattr(parsed, VL_ID("hostname"));
      if (!hostname.is_none()) host = hostname;
    }
    result = environment_of_host(module, host.get());
  });
  if (failure) return vl::str("unknown");
  return result;
}

constexpr vl::ModuleFunction resolve_environment_def{"_resolve_environment", nullptr, {}, resolve_environment, "str"};

// ---------------------------------------------------------------------------
// _normalize_error

constexpr Param normalize_params[] = {{"error", Kind::Positional}};

Ref normalize_error(PyObject* module, const Args& args) {
  PyObject* error = args[0];
  Ref kind;
  Ref message;
  Ref stack;
  if (vl::check(PyObject_IsInstance(error, PyExc_Exception)) == 1) {
    kind = vl::getattr(reinterpret_cast<PyObject*>(Py_TYPE(error)), VL_ID("__name__"));
    message = vl::check(PyObject_Str(error));
    Ref lines = vl::call_method(global(module, VL_ID("traceback")), VL_ID("format_exception"), {error});
    stack = vl::check(PyUnicode_Join(vl::str("").get(), lines.get()));
  } else {
    kind = vl::str("Error");
    message = PyUnicode_Check(error) ? Ref::borrow(error) : vl::check(PyObject_Str(error));
    stack = vl::str("");
  }
  Ref result = vl::check(PyDict_New());
  set_item(result, VL_ID("kind"), kind);
  set_item(result, VL_ID("message"), vl::mask_url_secrets(message.get()));
  set_item(result, VL_ID("stack"), vl::mask_url_secrets(stack.get()));
  return result;
}

constexpr vl::ModuleFunction normalize_def{"_normalize_error", nullptr, normalize_params, normalize_error,
                                           "dict[str, str]"};

// ---------------------------------------------------------------------------
// _now_ms

// `import time` at each call, as the statement does it with the interpreter's
// own `__import__`: the module from sys.modules once it is there (and done
// initialising), imported otherwise.
Ref time_module() { return vl::check(PyImport_ImportModuleLevelObject(VL_ID("time"), nullptr, nullptr, nullptr, 0)); }

Ref current_ms() {
  Ref seconds = vl::call_method(time_module(), VL_ID("time"));
  Ref thousand = vl::check(PyLong_FromLong(1000));
  Ref product = vl::check(PyNumber_Multiply(seconds.get(), thousand.get()));
  return vl::check(PyNumber_Long(product.get()));
}

Ref now_ms(PyObject*, const Args&) { return current_ms(); }

constexpr vl::ModuleFunction now_ms_def{"_now_ms", nullptr, {}, now_ms, "int"};

// `_now_ms()` as the entries call it: straight to its body while the binding
// is the module's own.
Ref now_ms_of(PyObject* module) {
  Ref bound = global(module, VL_ID("_now_ms"));
  if (vl::is_module_function<now_ms_def>(bound)) return current_ms();
  return vl::call(bound);
}

}  // namespace

void add_entry_functions(PyObject* module) {
  vl::add_function<init_def>(module);
  vl::add_function<shutdown_def>(module);
  vl::add_function<track_error_def>(module);
  vl::add_function<track_warning_def>(module);
  vl::add_function<resolve_environment_def>(module);
  vl::add_function<normalize_def>(module);
  vl::add_function<now_ms_def>(module);
}

}  // namespace logship
