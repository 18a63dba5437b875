// Module `viewpush`: shows a cell through the cell library's own show
// function, then hands the cell's GDS file (and an optional report database)
// to the IDE panel as a ShowGdsMessage.
//
// Everything heavy (the cell library, the settings, the models and the
// message channel) is a lazy placeholder, imported at the first call that
// needs it.
#include "common/errors.hpp"
#include "common/module.hpp"

#include <string>

namespace {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;


bool is_instance(PyObject* value, PyObject* cls) { return vl::check(PyObject_IsInstance(value, cls)) == 1; }

// `path / part`, with pathlib's own operator.
Ref join(PyObject* path, const char* part) { return vl::check(PyNumber_TrueDivide(path, vl::str(part).get())); }

using vl::text_of;

void make_dirs(PyObject* directory) {
  vl::call_kw(vl::getattr(directory, VL_ID("mkdir")).get(), {}, {{"parents", Py_True}, {"exist_ok", Py_True}});
}

bool path_exists(PyObject* path) { return vl::truthy(vl::call_method(path, VL_ID("exists")).get()); }

// The file `stem + suffix` directly inside `directory`, which must exist.
// A stem that would name no file of its own there (empty, ".", "..", with a
// separator or a NUL), or a file that resolves elsewhere (a symbolic link
// pointing out of the directory), is refused: a cell name must not choose
// where the show files land.
Ref file_in(PyObject* directory, PyObject* stem, const char* suffix, const char* what) {
  std::string_view name = vl::utf8(stem);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    vl::raise(PyExc_ValueError, "%s %R cannot be used as a file name.", what, stem);
  }
  Ref file_name = vl::check(PyUnicode_Concat(stem, vl::str(suffix).get()));
  Ref path = vl::check(PyNumber_TrueDivide(directory, file_name.get()));
  Ref resolved_parent = vl::getattr(vl::call_method(path.get(), VL_ID("resolve")).get(), VL_ID("parent"));
  Ref resolved_directory = vl::call_method(directory, VL_ID("resolve"));
  if (vl::check(PyObject_RichCompareBool(resolved_parent.get(), resolved_directory.get(), Py_EQ)) != 1) {
    vl::raise(PyExc_ValueError, "%s %R resolves outside %S.", what, stem, directory);
  }
  return path;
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

  Ref project_dir = vl::call(vl::global(module, VL_ID("get_project_dir")).get());
  Ref gds_dir = vl::call(vl::global(module, VL_ID("get_gds_dir")).get());
  Ref report_dir = join(join(join(project_dir.get(), "build").get(), "lyrdb").get(), "temp");

  Ref tvx = vl::global(module, VL_ID("tvx"));
  Ref path_type = vl::global(module, VL_ID("Path"));

  // The GDS file: a cell is written under its name; anything else is taken
  // as the path of an existing GDS file.
  Ref gds_path;
  if (is_instance(cell, vl::getattr(tvx.get(), VL_ID("ProtoTKCell")).get())) {
    Ref name = text_of(vl::getattr(cell, VL_ID("name")).get());
    Ref show_dir = join(gds_dir.get(), "show");
    make_dirs(show_dir.get());
    gds_path = file_in(show_dir.get(), name.get(), ".gds", "Cell name");
    vl::call_method(cell, VL_ID("write"), {gds_path.get()});
  } else {
    gds_path = vl::call_method(vl::call(path_type.get(), {cell}).get(), VL_ID("resolve"));
  }
  Ref stem = vl::getattr(gds_path.get(), VL_ID("stem"));

  // The report database: a path is loaded when the file exists; an object is
  // taken as it is.
  Ref report_type = vl::getattr(vl::getattr(tvx.get(), VL_ID("rdb")).get(), VL_ID("ReportDatabase"));
  Ref report = Ref::borrow(lyrdb);
  if (PyUnicode_Check(lyrdb) || is_instance(lyrdb, path_type.get())) {
    Ref resolved = vl::call_method(vl::call(path_type.get(), {lyrdb}).get(), VL_ID("resolve"));
    if (path_exists(resolved.get())) {
      report = vl::call(report_type.get(), {VL_ID("temp")});
      vl::call_kw(vl::getattr(report.get(), VL_ID("load")).get(), {}, {{"filename", text_of(resolved.get()).get()}});
    } else {
      report = Ref::none();
    }
  }

  Ref report_text = vl::str("");
  if (is_instance(report.get(), report_type.get())) {
    make_dirs(report_dir.get());
    Ref report_path = file_in(report_dir.get(), stem.get(), ".lyrdb", "Report name");
    Ref report_path_text = text_of(report_path.get());
    vl::call_kw(vl::getattr(report.get(), VL_ID("save")).get(), {}, {{"filename", report_path_text.get()}});
    if (path_exists(report_path.get())) report_text = report_path_text;
  }

  Ref models = vl::global(module, VL_ID("m"));
  Ref message_type = vl::getattr(models.get(), VL_ID("ShowGdsMessage"));
  return vl::call_kw(message_type.get(), {},
                     {{"gds", text_of(gds_path.get()).get()}, {"lyrdb", report_text.get()}});
}

constexpr vl::ModuleFunction show_gds_message_def{"_show_gds_message", nullptr, show_gds_message_params,
                                                  show_gds_message};

// ---------------------------------------------------------------------------
// viewpush

// warnings.warn(text) through the module's own `warnings` binding, so that a
// caller who replaced it sees the call. Called from C, stack level 1 is the
// Python frame that called viewpush: the warning blames that caller.
void warn_caller(PyObject* module, PyObject* text) {
  Ref warn = vl::getattr(vl::global(module, VL_ID("warnings")).get(), VL_ID("warn"));
  Ref level = vl::check(PyLong_FromLong(1));
  vl::call_kw(warn.get(), {text}, {{"stacklevel", level.get()}});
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
  PyObject* keep_position = vl::truthy(args[3]) ? Py_True : Py_False;
  PyObject* use_libraries = vl::truthy(args[5]) ? Py_True : Py_False;
  PyObject* technology = args[7];

  // The show call's keywords, in the library's order, then the caller's own.
  Ref keywords = vl::check(PyDict_New());
  const std::pair<const char*, PyObject*> named[] = {
      {"layout", args[0]},         {"lyrdb", args[1]},         {"l2n", args[2]},
      {"keep_position", keep_position}, {"save_options", args[4]}, {"use_libraries", use_libraries},
      {"library_save_options", args[6]},
  };
  for (const auto& [name, value] : named) vl::check(PyDict_SetItemString(keywords.get(), name, value));
  if (vl::check(PyDict_Contains(args.varkw(), VL_ID("layout"))) == 1) {
    vl::raise(PyExc_TypeError, "viewpush() got multiple values for keyword argument 'layout'");
  }
  vl::check(PyDict_Update(keywords.get(), args.varkw()));
  if (technology != Py_None) vl::check(PyDict_SetItemString(keywords.get(), "technology", technology));

  Ref empty = vl::check(PyTuple_New(0));
  Ref show = vl::global(module, VL_ID("_original_show_function"));
  vl::check(PyObject_Call(show.get(), empty.get(), keywords.get()));

  // Handing the file to the panel never fails the call: whatever goes wrong
  // becomes a warning for the caller.
  Ref failure = vl::capture_exception([&] {
    Ref make_message = vl::global(module, VL_ID("_show_gds_message"));
    Ref message = vl::call(make_message.get(), {args[0], args[1]});
    Ref comms = vl::global(module, VL_ID("comms"));
    vl::call(vl::getattr(comms.get(), VL_ID("send_message")).get(), {message.get()});
  });
  if (failure) warn_caller(module, text_of(failure.get()).get());
  return Ref::none();
}

constexpr vl::ModuleFunction viewpush_function_def{"viewpush", nullptr, viewpush_function_params, viewpush};

// ---------------------------------------------------------------------------

void exec_viewpush(PyObject* module) {
  vl::set_global(module, "warnings", vl::import("warnings").get());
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
