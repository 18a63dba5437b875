// check_conn: the connectivity check of a GDS file's top cell, run locally
// through the cell library, returned as report-database XML text.
#include "check/check.hpp"

#include "common/temporary_directory.hpp"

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
    {.name = "path", .annotation = "str | Path"},
    {.name = "verbose", .kind = Kind::KeywordOnly, .default_text = "True", .annotation = "bool"},
};

Ref check_conn(PyObject* module, const Args& args) {
  PyObject* path = args[0];
  PyObject* verbose = args[1];
  Ref log = progress_reporter(module, verbose);
  say(log, vl::check(PyUnicode_FromFormat("reading gds at %R...", path)));

  // A library of its own for each check; the process-wide one is not touched.
  Ref cell_library = vl::getattr(vl::global(module, VL_ID("ql")), VL_ID("tvx"));
  Ref layout = vl::call(vl::getattr(cell_library, VL_ID("KCLayout")), {VL_ID("conn")});
  vl::call_method(layout, VL_ID("read"), {path});
  Ref top = vl::call_method(layout, VL_ID("top_kcell"));

  say(log, "checking connectivity...");
  Ref port_types = vl::check(Py_BuildValue("[ss]", "optical", "electrical"));
  Ref report = vl::call_kw(vl::getattr(top, VL_ID("connectivity_check")), {},
                           {{"port_types", port_types}});

  // The report reaches text through a temporary file, gone afterwards.
  Ref tempfile = vl::global(module, VL_ID("tempfile"));
  // The report writes the file by its name, under the temporary directory.
  vl::files::trusted_temporary_directory_of(tempfile, vl::files::TemporaryWrite::kFileByName);
  Ref temporary = vl::call_method(tempfile, VL_ID("NamedTemporaryFile"));
  Ref text = with_cleanup(
      [&] {
        Ref name = vl::getattr(temporary, VL_ID("name"));
        vl::call_method(report, VL_ID("save"), {name});
        Ref builtins = vl::import("builtins");
        Ref saved = vl::call(vl::getattr(builtins, "open"), {name});
        return with_cleanup([&] { return vl::call_method(saved, VL_ID("read")); },
                            [&] { vl::call_method(saved, VL_ID("close")); });
      },
      [&] { vl::call_method(temporary, VL_ID("close")); });
  if (!PyUnicode_Check(text.get())) vl::raise_result_type("str", text);

  Ref result = xml_from_first_tag(text.get());
  say(log, "done!");
  return result;
}

constexpr vl::ModuleFunction check_conn_def{"check_conn", nullptr, check_conn_params, check_conn, "str"};

}  // namespace

void add_check_conn(PyObject* module) { vl::add_function<check_conn_def>(module); }

}  // namespace checks
