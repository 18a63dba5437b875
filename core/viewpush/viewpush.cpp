// Module `viewpush`: shows a cell through the cell library's own show
// function, then hands the cell's GDS file (and an optional report database)
// to the IDE panel as a ShowGdsMessage.
//
// Everything heavy (the cell library, the settings, the models and the
// message channel) is a lazy placeholder, imported at the first call that
// needs it.
#include "common/errors.hpp"
#include "common/file_names.hpp"
#include "common/module.hpp"
#include "common/output_directories.hpp"
#include "common/paths.hpp"
#include "common/project_writer.hpp"

#include <string>
#include <utility>

namespace {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

namespace files = vl::files;

bool is_instance(vl::Borrowed value, vl::Borrowed cls) {
  return vl::check(PyObject_IsInstance(value.get(), cls.get())) == 1;
}

// `path / part`, with pathlib's own operator.
Ref join(vl::Borrowed path, const char* part) {
  return vl::check(PyNumber_TrueDivide(path.get(), vl::str(part).get()));
}

using vl::text_of;

bool path_exists(vl::Borrowed path) { return vl::truthy(vl::call_method(path, VL_ID("exists"))); }

// The private file the library writes: named by the suffix it reads the
// format from, never by the cell, so no cell name reaches a private path.
constexpr char kPrivateGds[] = "cell.gds";
constexpr char kPrivateReport[] = "report.lyrdb";

// The directory of a show file, made with its parents when missing and
// opened once for the write.
files::Fd open_directory_of(vl::Borrowed build_dir, const files::ProjectFile& file) {
  Ref directory = vl::getattr(file.path, VL_ID("parent"));
  return files::open_output_directory(build_dir, directory);
}

// cell.write(path) into a private directory, the file then put at `file`.
void write_cell(PyObject* module, vl::Borrowed cell, const files::ProjectFile& file) {
  Ref build_dir = files::build_directory();
  const files::Fd dir = open_directory_of(build_dir, file);
  Ref shown = text_of(file.path);
  auto write = [&](const std::string& written) {
    Ref path = vl::call(vl::global(module, VL_ID("Path")), {vl::paths::fs_text(written)});
    vl::call_method(cell, VL_ID("write"), {path});
  };
  files::put_library_file(build_dir, dir.get(), file.name, shown, kPrivateGds, write, files::Flush::kNone);
}

// report.save(filename=...) into a private directory, the file then put at
// `file`; false when the save wrote no file (nothing is put then).
bool save_report(vl::Borrowed report, const files::ProjectFile& file) {
  Ref build_dir = files::build_directory();
  const files::Fd dir = open_directory_of(build_dir, file);
  Ref shown = text_of(file.path);
  auto save = [&](const std::string& written) {
    vl::call_kw(vl::getattr(report, VL_ID("save")), {}, {{"filename", vl::paths::fs_text(written)}});
  };
  return files::put_library_file_if_written(build_dir, dir.get(), file.name, shown, kPrivateReport, save,
                                            files::Flush::kNone);
}

// ---------------------------------------------------------------------------
// _show_gds_message

constexpr Param show_gds_message_params[] = {
    {"cell"},
    {"lyrdb", Kind::Positional, Type::Any, false, "None"},
};

Ref show_gds_message(PyObject* module, const Args& args) {
  PyObject* cell = args[0];
  PyObject* lyrdb = args[1];

  Ref project_dir = vl::call_global(module, VL_ID("get_project_dir"));
  Ref gds_dir = vl::call_global(module, VL_ID("get_gds_dir"));
  Ref report_dir = join(join(join(project_dir, "build"), "lyrdb"), "temp");

  Ref tvx = vl::global(module, VL_ID("tvx"));
  Ref path_type = vl::global(module, VL_ID("Path"));

  // The GDS file: a cell is written under its name; anything else is taken
  // as the path of an existing GDS file.
  Ref gds_path;
  if (is_instance(cell, vl::getattr(tvx, VL_ID("ProtoTKCell")))) {
    Ref name = text_of(vl::getattr(cell, VL_ID("name")));
    const files::ProjectFile file = files::project_file(join(gds_dir, "show"), name, ".gds", "Cell name");
    write_cell(module, cell, file);
    gds_path = file.path;
  } else {
    gds_path = vl::call_method(vl::call(path_type, {cell}), VL_ID("resolve"));
  }
  Ref stem = vl::getattr(gds_path, VL_ID("stem"));

  // The report database: a path is loaded when the file exists; an object is
  // taken as it is.
  Ref report_type = vl::getattr(vl::getattr(tvx, VL_ID("rdb")), VL_ID("ReportDatabase"));
  Ref report = Ref::borrow(lyrdb);
  if (PyUnicode_Check(lyrdb) || is_instance(lyrdb, path_type)) {
    Ref resolved = vl::call_method(vl::call(path_type, {lyrdb}), VL_ID("resolve"));
    if (path_exists(resolved)) {
      report = vl::call(report_type, {VL_ID("temp")});
      vl::call_kw(vl::getattr(report, VL_ID("load")), {}, {{"filename", text_of(resolved)}});
    } else {
      report = Ref::none();
    }
  }

  Ref report_text = vl::str("");
  if (is_instance(report, report_type)) {
    const files::ProjectFile file = files::project_file(report_dir, stem, ".lyrdb", "Report name");
    if (save_report(report, file)) report_text = text_of(file.path);
  }

  Ref models = vl::global(module, VL_ID("m"));
  Ref message_type = vl::getattr(models, VL_ID("ShowGdsMessage"));
  return vl::call_kw(message_type, {}, {{"gds", text_of(gds_path)}, {"lyrdb", report_text}});
}

constexpr vl::ModuleFunction show_gds_message_def{"_show_gds_message", nullptr, show_gds_message_params,
                                                  show_gds_message, "ShowGdsMessage"};

// ---------------------------------------------------------------------------
// viewpush

// warnings.warn(text) through the module's own `warnings` binding, so that a
// caller who replaced it sees the call. Called from C, stack level 1 is the
// Python frame that called viewpush: the warning blames that caller.
void warn_caller(PyObject* module, vl::Borrowed text) {
  Ref warn = vl::getattr(vl::global(module, VL_ID("warnings")), VL_ID("warn"));
  Ref level = vl::check(PyLong_FromLong(1));
  vl::call_kw(warn, {text}, {{"stacklevel", level}});
}

constexpr Param viewpush_function_params[] = {
    {"cell"},
    {"lyrdb", Kind::Positional, Type::Any, false, "None"},
    {"l2n", Kind::Positional, Type::Any, false, "None"},
    {"keep_position", Kind::Positional, Type::Any, false, "True"},
    {"save_options", Kind::Positional, Type::Any, false, "None"},
    {"use_libraries", Kind::Positional, Type::Any, false, "True"},
    {"library_save_options", Kind::Positional, Type::Any, false, "None"},
    {"technology", Kind::Positional, Type::Str, true, "None"},
    {"kwargs", Kind::VarKeywords},
};

Ref viewpush(PyObject* module, const Args& args) {
  PyObject* cell = args[0];
  PyObject* lyrdb = args[1];
  PyObject* l2n = args[2];
  PyObject* keep_position = vl::truthy(args[3]) ? Py_True : Py_False;
  PyObject* save_options = args[4];
  PyObject* use_libraries = vl::truthy(args[5]) ? Py_True : Py_False;
  PyObject* library_save_options = args[6];
  PyObject* technology = args[7];
  PyObject* kwargs = args.varkw();

  // The show call's keywords, in the library's order, then the caller's own.
  Ref keywords = vl::check(PyDict_New());
  const std::pair<const char*, PyObject*> named[] = {
      {"layout", cell},
      {"lyrdb", lyrdb},
      {"l2n", l2n},
      {"keep_position", keep_position},
      {"save_options", save_options},
      {"use_libraries", use_libraries},
      {"library_save_options", library_save_options},
  };
  for (const auto& [name, value] : named) vl::check(PyDict_SetItemString(keywords.get(), name, value));
  if (vl::check(PyDict_Contains(kwargs, VL_ID("layout"))) == 1) {
    vl::raise(PyExc_TypeError, "viewpush() got multiple values for keyword argument 'layout'");
  }
  vl::check(PyDict_Update(keywords.get(), kwargs));
  if (technology != Py_None) vl::check(PyDict_SetItemString(keywords.get(), "technology", technology));

  Ref empty = vl::check(PyTuple_New(0));
  Ref show = vl::global(module, VL_ID("_original_show_function"));
  vl::check(PyObject_Call(show.get(), empty.get(), keywords.get()));

  // Handing the file to the panel never fails the call: whatever goes wrong
  // becomes a warning for the caller.
  Ref failure = vl::capture_exception([&] {
    Ref make_message = vl::global(module, VL_ID("_show_gds_message"));
    Ref message = vl::call(make_message, {cell, lyrdb});
    Ref comms = vl::global(module, VL_ID("comms"));
    vl::call(vl::getattr(comms, VL_ID("send_message")), {message});
  });
  if (failure) warn_caller(module, text_of(failure));
  return Ref::none();
}

constexpr vl::ModuleFunction viewpush_function_def{"viewpush", nullptr, viewpush_function_params, viewpush, "None"};

// ---------------------------------------------------------------------------

void exec_viewpush(PyObject* module) {
  vl::set_global(module, "warnings", vl::import("warnings"));
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any"});

  vl::bind_lazy(module, "tvx", "tavrix");
  vl::bind_lazy(module, "_original_show_function", "tavrix.kcell", "show");
  vl::bind_lazy(module, "comms", "vorlane.core.communication");
  vl::bind_lazy(module, "m", "vorlane.models");
  vl::bind_lazy(module, "get_gds_dir", "vorlane.settings", "get_gds_dir");
  vl::bind_lazy(module, "get_project_dir", "vorlane.settings", "get_project_dir");

  vl::set_all(module, {"viewpush"});
  vl::add_function<viewpush_function_def>(module);
  vl::add_function<show_gds_message_def>(module);
}

}  // namespace

VL_MODULE(viewpush, nullptr, exec_viewpush)
