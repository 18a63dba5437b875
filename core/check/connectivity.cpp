// check_conn: the connectivity check of a GDS file's top cell, run locally
// through the cell library, returned as report-database XML text.
#include "check/check.hpp"

namespace checks {

namespace {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;

// The saved report from its first line that begins (after whitespace) with
// "<": whatever a writer puts before the XML is dropped.
Ref xml_from_first_tag(PyObject* text) {
  Ref newline = vl::str("\n");
  Ref lines = vl::check(PyUnicode_Split(text, newline.get(), -1));
  const Py_ssize_t n = PyList_GET_SIZE(lines.get());
  Ref tag = vl::str("<");
  Py_ssize_t first = 0;
  for (; first < n; ++first) {
    Ref stripped = vl::call_method(PyList_GET_ITEM(lines.get(), first), VL_ID("strip"));
    if (vl::check(PyUnicode_Tailmatch(stripped.get(), tag.get(), 0, PY_SSIZE_T_MAX, -1)) == 1) break;
  }
  if (first == n) vl::raise(PyExc_RuntimeError, "Connectivity report is empty or not XML.");
  Ref rest = vl::check(PyList_GetSlice(lines.get(), first, n));
  return vl::check(PyUnicode_Join(newline.get(), rest.get()));
}

constexpr Param check_conn_params[] = {
    {"path"},
    {"verbose", Kind::KeywordOnly, vl::Type::Any, false, "True"},
};

Ref check_conn(PyObject* module, const Args& args) {
  PyObject* path = args[0];
  Ref log = progress_reporter(module, args[1]);
  say(log.get(), vl::check(PyUnicode_FromFormat("reading gds at %R...", path)).get());

  // A library of its own for each check; the process-wide one is not touched.
  Ref cell_library = vl::getattr(vl::global(module, VL_ID("ql")).get(), VL_ID("tvx"));
  Ref layout = vl::call(vl::getattr(cell_library.get(), VL_ID("KCLayout")).get(), {VL_ID("conn")});
  vl::call_method(layout.get(), VL_ID("read"), {path});
  Ref top = vl::call_method(layout.get(), VL_ID("top_kcell"));

  say(log.get(), "checking connectivity...");
  Ref port_types = vl::check(Py_BuildValue("[ss]", "optical", "electrical"));
  Ref report = vl::call_kw(vl::getattr(top.get(), VL_ID("connectivity_check")).get(), {},
                           {{"port_types", port_types.get()}});

  // The report reaches text through a temporary file, gone afterwards.
  Ref tempfile = vl::global(module, VL_ID("tempfile"));
  Ref temporary = vl::call_method(tempfile.get(), VL_ID("NamedTemporaryFile"));
  Ref text = with_cleanup(
      [&] {
        Ref name = vl::getattr(temporary.get(), VL_ID("name"));
        vl::call_method(report.get(), VL_ID("save"), {name.get()});
        Ref builtins = vl::import("builtins");
        Ref saved = vl::call(vl::getattr(builtins.get(), "open").get(), {name.get()});
        return with_cleanup([&] { return vl::call_method(saved.get(), VL_ID("read")); },
                            [&] { vl::call_method(saved.get(), VL_ID("close")); });
      },
      [&] { vl::call_method(temporary.get(), VL_ID("close")); });
  if (!PyUnicode_Check(text.get())) vl::raise_result_type("str", text.get());

  Ref result = xml_from_first_tag(text.get());
  say(log.get(), "done!");
  return result;
}

constexpr vl::ModuleFunction check_conn_def{"check_conn", nullptr, check_conn_params, check_conn};

}  // namespace

void add_check_conn(PyObject* module) { vl::add_function<check_conn_def>(module); }

}  // namespace checks
