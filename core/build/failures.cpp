// Failure records and reports. A failed cell is logged, gets a plain-text
// report in the log directory, and a copy of its factory record becomes an
// "ERROR" record whose message names the source line that raised; the batch
// stores the records at its end. A schematic cell that succeeds is logged and
// its layout reloaded in the IDE panel.
#include "build/build.hpp"
#include "common/output_directories.hpp"
#include "common/project_writer.hpp"

#include <cerrno>

namespace build {

namespace {

Ref equals_rule() { return vl::str(std::string(50, '=')); }

void send_reload_layout(PyObject* module, PyObject* factory_name) {
  Ref m = vl::global(module, VL_ID("m"));
  Ref message = vl::call_kw(vl::getattr(m, VL_ID("ReloadLayoutMessage")), {}, {{"cell", factory_name}});
  Ref comms = vl::global(module, VL_ID("comms"));
  vl::call_method(comms, VL_ID("send_message"), {message});
}

void require_exception(const char* parameter, PyObject* value) {
  if (!PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
    vl::raise_argument_type(parameter, "Exception", value);
  }
}

// The full trace of the exception being handled; when none is (a check
// failure reported outside any handler), the trace of `exception` itself, so
// that the report never shows the formatter's text for "no exception".
Ref stack_trace(PyObject* module, PyObject* exception) {
  Ref traceback = vl::global(module, VL_ID("traceback"));
  Ref handled = Ref::steal(PyErr_GetHandledException());
  if (handled && !handled.is_none()) {
    return vl::call_kw(vl::getattr(traceback, VL_ID("format_exc")), {}, {{"limit", Py_None}});
  }
  Ref lines = vl::call_method(traceback, VL_ID("format_exception"), {exception});
  return vl::check(PyUnicode_Join(VL_ID(""), lines.get()));
}

// ---------------------------------------------------------------------------
// _handle_build_error

constexpr Param handle_error_params[] = {
    {.name = "factory_name", .type = Type::Str, .annotation = "str"},
    {.name = "error_message", .type = Type::Str, .annotation = "str"},
    {.name = "exception", .annotation = "Exception"},
};

// The report's text as `open(path, "w")` would write it: the platform's
// default encoding and line endings, one write per piece.
Ref encoded_report(PyObject* factory_name, PyObject* error_message, PyObject* exception, PyObject* trace) {
  Ref io = vl::import("io");
  Ref buffer = vl::call(vl::getattr(io, VL_ID("BytesIO")));
  Ref text = vl::call(vl::getattr(io, VL_ID("TextIOWrapper")), {buffer});
  Ref rule = equals_rule();
  const Ref pieces[] = {
      concat({VL_ID("Build Error for "), factory_name, VL_ID("\n")}),
      concat({rule, VL_ID("\n")}),
      concat({VL_ID("Error Message: "), error_message, VL_ID("\n")}),
      concat({class_name(exception), VL_ID(": "), text_of(exception), VL_ID("\n")}),
      concat({rule, VL_ID("\n")}),
      vl::str("Full Stack Trace:\n"),
      Ref::borrow(trace),
  };
  for (const Ref& piece : pieces) vl::call_method(text, VL_ID("write"), {piece});
  vl::call_method(text, VL_ID("flush"));
  return vl::call_method(buffer, VL_ID("getvalue"));
}

// The report goes through the project's one writer: a reader meets the old
// report or the new one, and a link at its name is replaced, never followed.
void write_report(PyObject* module, PyObject* log_dir, PyObject* factory_name, PyObject* error_message,
                  PyObject* exception, PyObject* trace) {
  // A name that would leave the log directory gets no report.
  const vl::files::ProjectFile file = cell_file(log_dir, factory_name, ".log");
  Ref build_dir = call_global(module, VL_ID("get_build_dir"));
  vl::files::Fd dir;
  if (!vl::files::open_existing_output_directory(build_dir, log_dir, dir)) vl::raise_os_error(ENOENT, log_dir);
  Ref data = encoded_report(factory_name, error_message, exception, trace);
  vl::files::put_bytes(dir.get(), file, data, vl::files::Flush::kNone);
  vl::log(module, VL_ID("debug"), concat({VL_ID("Stack trace written to "), text_of(file.path)}));
}

Ref handle_build_error(PyObject* module, const Args& args) {
  PyObject* factory_name = args[0];
  PyObject* error_message = args[1];
  PyObject* exception = args[2];
  require_exception("exception", exception);

  vl::log(module, VL_ID("error"), error_message);
  Ref trace = stack_trace(module, exception);
  Ref log_dir = call_global(module, VL_ID("get_log_dir"));
  Ref log_file = vl::check(PyNumber_TrueDivide(
      log_dir.get(), vl::check(PyUnicode_Concat(factory_name, VL_ID(".log"))).get()));

  // The report is a courtesy: failing to write it costs the report, not the record.
  Ref report_failure = vl::capture_exception(
      [&] { write_report(module, log_dir.get(), factory_name, error_message, exception, trace.get()); });
  if (report_failure) {
    vl::Handling handling(report_failure.get());
    vl::log(module, VL_ID("warning"),
             concat({VL_ID("Failed to write stack trace to "), text_of(log_file), VL_ID(": "),
                     text_of(report_failure)})
                 );
  }

  Ref located = call_global(module, VL_ID("_format_error_with_location"), {exception});
  return call_global(module, VL_ID("_update_factory_error_status"), {factory_name, located});
}

constexpr vl::ModuleFunction handle_build_error_def{
    "_handle_build_error", "Handle build errors by updating database and logging stack trace.", handle_error_params,
    handle_build_error, "FactoryRecord | None"};

// ---------------------------------------------------------------------------
// _format_error_with_location

constexpr Param format_error_params[] = {{.name = "exception", .annotation = "Exception"}};

Ref format_error_with_location(PyObject* module, const Args& args) {
  PyObject* exception = args[0];
  require_exception("exception", exception);
  Ref text = text_of(exception);
  Ref entry = vl::getattr(exception, VL_ID("__traceback__"));
  if (entry.is_none()) return text;
  // The innermost entry: the frame in which the exception was raised.
  for (Ref next = vl::getattr(entry, VL_ID("tb_next")); !next.is_none();
       next = vl::getattr(entry, VL_ID("tb_next"))) {
    entry = next;
  }
  Ref frame = vl::getattr(entry, VL_ID("tb_frame"));
  Ref code = vl::getattr(frame, VL_ID("f_code"));
  Ref file_name = vl::getattr(code, VL_ID("co_filename"));
  Ref line = vl::getattr(entry, VL_ID("tb_lineno"));
  Ref path = call_global(module, VL_ID("Path"), {file_name});
  Ref base_name = vl::getattr(path, VL_ID("name"));
  return concat({text, VL_ID(" ("), text_of(base_name), VL_ID(":"), text_of(line),
                 VL_ID(")")});
}

constexpr vl::ModuleFunction format_error_def{"_format_error_with_location",
                                              "Format an exception message with file and line number information.",
                                              format_error_params, format_error_with_location, "str"};

// ---------------------------------------------------------------------------
// _update_factory_error_status

constexpr Param update_status_params[] = {
    {.name = "factory_name", .type = Type::Str, .annotation = "str"},
    {.name = "error_message", .type = Type::Str, .annotation = "str"},
};

Ref update_factory_error_status(PyObject* module, const Args& args) {
  PyObject* factory_name = args[0];
  PyObject* error_message = args[1];
  Ref db = vl::global(module, VL_ID("db"));
  Ref records = vl::call_method(db, VL_ID("get_factories_by_name"), {factory_name});
  if (vl::check(PySequence_Contains(records.get(), factory_name)) != 1) {
    // Not stored (yet): the static cell graph knows where the cell comes from.
    Ref rmap = vl::global(module, VL_ID("rmap"));
    records = vl::call_method(rmap, VL_ID("get_static_records"));
    if (vl::check(PySequence_Contains(records.get(), factory_name)) != 1) return Ref::none();
  }
  Ref record = vl::check(PyObject_GetItem(records.get(), factory_name));
  Ref copy = vl::call_method(record, VL_ID("model_copy"));
  vl::setattr(copy, VL_ID("name"), factory_name);
  vl::setattr(copy, VL_ID("status"), VL_ID("ERROR"));
  vl::setattr(copy, VL_ID("message"), error_message);
  send_reload_layout(module, factory_name);
  return copy;
}

constexpr vl::ModuleFunction update_status_def{"_update_factory_error_status",
                                               "Update a single factory's status to ERROR in the database.",
                                               update_status_params, update_factory_error_status,
                                               "FactoryRecord | None"};

// ---------------------------------------------------------------------------
// _handle_build_success

constexpr Param success_params[] = {{.name = "factory_name", .type = Type::Str, .annotation = "str"}};

Ref handle_build_success(PyObject* module, const Args& args) {
  PyObject* factory_name = args[0];
  vl::log(module, VL_ID("info"), concat({VL_ID("Successfully built factory "), factory_name}));
  send_reload_layout(module, factory_name);
  return Ref::none();
}

constexpr vl::ModuleFunction success_def{"_handle_build_success", "Handle successful builds by logging the event.",
                                         success_params, handle_build_success, "None"};

}  // namespace

void init_failures(PyObject* module) {
  vl::add_function<format_error_def>(module);
  vl::add_function<success_def>(module);
  vl::add_function<handle_build_error_def>(module);
  vl::add_function<update_status_def>(module);
}

}  // namespace build
