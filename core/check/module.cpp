// Module `check`: design-rule checks on the package's check service and
// connectivity checks on the local machine, both giving report-database XML.
//
// The settings are read once, when the module loads; the defaults of
// check_drc and start come from that snapshot.
#include "check/check.hpp"

#include <optional>
#include <utility>

namespace checks {

vl::Ref setting(PyObject* module, const char* section, const char* key) {
  vl::Ref settings = vl::global(module, VL_ID("SETTINGS"));
  vl::Ref values = vl::check(PyObject_GetItem(settings.get(), vl::str(section).get()));
  return vl::check(PyObject_GetItem(values.get(), vl::str(key).get()));
}

vl::Ref text_default(vl::Ref value) {
  if (!value.is_none() && !PyUnicode_CheckExact(value.get())) vl::raise_result_type("str", value);
  return value;
}

vl::Ref int_default(vl::Ref value) {
  if (value.is_none()) return value;
  if (!PyNumber_Check(value.get())) vl::raise_result_type("int", value);
  return vl::check(PyNumber_Long(value.get()));
}

vl::Ref as_timeout(PyObject* value) {
  if (!PyNumber_Check(value)) vl::raise_argument_type("timeout", "int", value);
  return vl::check(PyNumber_Long(value));
}

namespace {

// The text's UTF-8 bytes percent-encoded, read from its code points in
// place; nothing when it holds a lone surrogate, which has no UTF-8 form.
std::optional<std::string> percent_encoded(PyObject* text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&](unsigned char c) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
      return;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
  };
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x80) {
      put(static_cast<unsigned char>(c));
    } else if (c < 0x800) {
      put(static_cast<unsigned char>(0xC0 | (c >> 6)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    } else if (c < 0x10000) {
      put(static_cast<unsigned char>(0xE0 | (c >> 12)));
      put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else {
      put(static_cast<unsigned char>(0xF0 | (c >> 18)));
      put(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string query_component(const char* name, PyObject* text) {
  std::optional<std::string> encoded = percent_encoded(text);
  if (!encoded) {
    vl::raise(PyExc_ValueError, "Argument '%.200s' holds a lone surrogate, which cannot be sent in a URL.", name);
  }
  return *std::move(encoded);
}

void require_text_argument(const char* name, PyObject* value) { vl::check_argument(name, value, vl::Type::Str, false); }

vl::Ref redact(PyObject* text, PyObject* api_key) {
  vl::Ref result = vl::Ref::borrow(text);
  if (api_key == nullptr || !PyUnicode_Check(api_key) || PyUnicode_GetLength(api_key) == 0) return result;
  vl::Ref mask = vl::str("***");
  // The key as it travels in a query (percent-encoded), when it can, and as it was given.
  if (std::optional<std::string> quoted = percent_encoded(api_key)) {
    result = vl::check(PyUnicode_Replace(result.get(), vl::str(*quoted).get(), mask.get(), -1));
  }
  return vl::check(PyUnicode_Replace(result.get(), api_key, mask.get(), -1));
}

namespace {

void exec_check(PyObject* module) {
  for (const char* name : {"os", "sys", "tempfile", "time"}) vl::set_global(module, name, vl::import(name));
  vl::import_from(module, "functools", {"partial"});
  vl::import_from(module, "http", {"HTTPStatus"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any"});

  vl::bind_lazy(module, "ql", "quillet");
  vl::bind_lazy(module, "httpx", "httpx");
  vl::bind_lazy(module, "get_settings", "vorlane.settings", "get_settings");
  // The API key travels in request URLs, which httpx logs.
  vl::install_url_secret_filter(module);

  vl::set_global(module, "SETTINGS", vl::call_global(module, VL_ID("get_settings")));
  vl::set_global(module, "DEFAULT_HOST", vl::str(VORLANE_CHECK_DEFAULT_HOST));

  vl::Ref finished = vl::check(Py_BuildValue("(sss)", "SUCCEEDED", "FAILED", "TIMEOUT"));
  vl::set_global(module, "FINISHED_STATUSES", finished);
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
