// Module `check`: design-rule checks on the package's check service and
// connectivity checks on the local machine, both giving report-database XML.
//
// The settings are read once, when the module loads; the defaults of
// check_drc and start come from that snapshot.
#include "check/check.hpp"

#include <deque>

namespace checks {

LoadedDefaults& loaded_defaults() {
  static LoadedDefaults defaults;
  return defaults;
}

namespace {

// Never released: the values belong to functions that live as long as the
// process.
PyObject* keep(vl::Ref value) { return value.release(); }

vl::Ref item(PyObject* mapping, const char* key) {
  return vl::check(PyObject_GetItem(mapping, vl::str(key).get()));
}

// A default declared as text: exactly a text, or None (which then fails the
// calls that rely on it).
vl::Ref text_default(vl::Ref value) {
  if (!value.is_none() && !PyUnicode_CheckExact(value.get())) vl::raise_result_type("str", value.get());
  return value;
}

// A default declared as an int: a number made an int, or None.
vl::Ref int_default(vl::Ref value) {
  if (value.is_none()) return value;
  if (!PyNumber_Check(value.get())) vl::raise_result_type("int", value.get());
  return vl::check(PyNumber_Long(value.get()));
}

}  // namespace

void load_check_drc_defaults(PyObject* module) {
  vl::Ref settings = vl::global(module, VL_ID("SETTINGS"));
  LoadedDefaults& d = loaded_defaults();
  vl::Ref pdk = item(item(settings.get(), "drc").get(), "pdk");
  if (vl::check(PyObject_IsTrue(pdk.get())) == 0) pdk = item(item(settings.get(), "pdk").get(), "name");
  d.pdk = keep(text_default(pdk));
  d.process = keep(text_default(item(item(settings.get(), "drc").get(), "process")));
  d.timeout = keep(int_default(item(item(settings.get(), "drc").get(), "timeout")));
  d.host = keep(text_default(item(item(settings.get(), "drc").get(), "host")));
  d.api_key = keep(text_default(item(item(settings.get(), "api").get(), "key")));
}

void load_start_defaults(PyObject* module) {
  vl::Ref settings = vl::global(module, VL_ID("SETTINGS"));
  loaded_defaults().start_timeout = keep(int_default(item(item(settings.get(), "drc").get(), "timeout")));
}

PyObject* add_function_with_signature(PyObject* module, const vl::ModuleFunction& def, PyCFunctionFast trampoline,
                                      const std::string& signature) {
  // Method tables and their docstrings must outlive the functions.
  static auto* defs = new std::deque<PyMethodDef>();
  static auto* docs = new std::deque<std::string>();
  docs->push_back(std::string(def.name) + signature + "\n--\n\n" + (def.doc ? def.doc : ""));
  defs->push_back(PyMethodDef{def.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline)),
                              METH_FASTCALL | METH_KEYWORDS, docs->back().c_str()});
  vl::Ref module_name = vl::getattr(module, VL_ID("__name__"));
  vl::Ref function = vl::check(PyCMethod_New(&defs->back(), module, module_name.get(), nullptr));
  vl::check(PyModule_AddObjectRef(module, def.name, function.get()));
  return function.get();
}

vl::Ref as_timeout(PyObject* value) {
  if (!PyNumber_Check(value)) vl::raise_argument_type("timeout", "int", value);
  return vl::check(PyNumber_Long(value));
}

std::string query_component(PyObject* text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : vl::utf8(text)) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

void require_text_argument(const char* name, PyObject* value) { vl::check_argument(name, value, vl::Type::Str, false); }

std::string repr_text(PyObject* value) {
  vl::Ref text = vl::check(PyObject_Repr(value));
  return std::string(vl::utf8(text.get()));
}

bool contains_text(PyObject* text, PyObject* part) { return vl::check(PyUnicode_Contains(text, part)) == 1; }

vl::Ref redact(PyObject* text, PyObject* api_key) {
  vl::Ref result = vl::Ref::borrow(text);
  if (api_key == nullptr || !PyUnicode_Check(api_key) || PyUnicode_GetLength(api_key) == 0) return result;
  // The key as it travels in a query (percent-encoded) and as it was given.
  vl::Ref quoted = vl::str(query_component(api_key));
  vl::Ref mask = vl::str("***");
  for (PyObject* form : {quoted.get(), api_key}) {
    result = vl::check(PyUnicode_Replace(result.get(), form, mask.get(), -1));
  }
  return result;
}

namespace {

void exec_check(PyObject* module) {
  for (const char* name : {"os", "sys", "tempfile", "time"}) vl::set_global(module, name, vl::import(name).get());
  vl::import_from(module, "functools", {"partial"});
  vl::import_from(module, "http", {"HTTPStatus"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any"});

  vl::bind_lazy(module, "ql", "quillet");
  vl::bind_lazy(module, "httpx", "httpx");
  vl::bind_lazy(module, "get_settings", "vorlane.settings", "get_settings");
  // The API key travels in request URLs, which httpx logs.
  vl::install_url_secret_filter(module);

  vl::set_global(module, "SETTINGS", vl::call(vl::global(module, VL_ID("get_settings")).get()).get());
  vl::set_global(module, "DEFAULT_HOST", vl::str(VORLANE_CHECK_DEFAULT_HOST).get());

  vl::Ref finished = vl::check(Py_BuildValue("(sss)", "SUCCEEDED", "FAILED", "TIMEOUT"));
  vl::set_global(module, "FINISHED_STATUSES", finished.get());
  vl::set_all(module, {"check_drc", "check_conn"});

  add_check_drc(module);
  add_check_conn(module);
  add_get_download_url(module);
  add_upload_input(module);
  add_run(module);
  add_start(module);
  add_status(module);
  add_get(module);
  add_get_presigned_data(module);
  add_no_log(module);
}

}  // namespace

}  // namespace checks

VL_MODULE(check, "Check DRC.", checks::exec_check)
