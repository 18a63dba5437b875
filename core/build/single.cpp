// The build of one cell: the two pre-build checks, the component (then
// "SUCCESS"), the GDS file, and for a schematic cell its JSON schema file.
//
// The checks and the PDK look-up are not guarded: what they raise ends the
// batch. Each of the component, GDS and schema steps is guarded against
// Exception; its failure becomes the cell's error record, reported while the
// failure is the exception being handled, and nothing after it runs.
#include "build/build.hpp"
#include "common/output_directories.hpp"
#include "common/project_writer.hpp"

#include <string>

namespace build {

namespace {

Ref active_pdk(PyObject* module) {
  Ref pdk = vl::global(module, VL_ID("pdk"));
  return vl::call_method(pdk, VL_ID("get_pdk"));
}

// pdk.get_pdk().cells.get(name)
Ref cell_function(PyObject* module, PyObject* name) {
  Ref cells = vl::getattr(active_pdk(module), VL_ID("cells"));
  return vl::call_method(cells, VL_ID("get"), {name});
}

Ref handle_error(PyObject* module, PyObject* name, PyObject* message, PyObject* exc) {
  vl::Handling handling(exc);
  return call_global(module, VL_ID("_handle_build_error"), {name, message, exc});
}

// A check message turned into the cell's failure: the exception of `type`
// carries the message and is reported as if it had just been caught.
Ref check_failure(PyObject* module, PyObject* name, PyObject* message, PyObject* type_name) {
  Ref type = vl::global(module, type_name);
  Ref exc = vl::call(type, {message});
  return handle_error(module, name, message, exc.get());
}

// Runs one guarded step; on an Exception, reports it with the text that
// `describe` makes of it and returns the error record (or None).
template <class Step, class Describe>
bool guarded(PyObject* module, PyObject* name, Ref* failure, Step&& step, Describe&& describe) {
  Ref exc = vl::capture_exception(step);
  if (!exc) return true;
  vl::Handling handling(exc.get());
  Ref message = describe(exc.get());
  *failure = call_global(module, VL_ID("_handle_build_error"), {name, message, exc});
  return false;
}

bool is_schematic_module(PyObject* cell_func) {
  Ref module_name = vl::getattr_optional(cell_func, VL_ID("__module__"));
  // A missing or non-text module name is not a schematic's.
  if (!module_name || !PyUnicode_Check(module_name.get())) return false;
  const Py_ssize_t matched = PyUnicode_Tailmatch(module_name.get(), VL_ID("_picyml"), 0, PY_SSIZE_T_MAX, 1);
  if (matched < 0) vl::throw_error();
  return matched == 1;
}

constexpr Param build_by_name_params[] = {
    {.name = "name", .type = Type::Str, .annotation = "str"},
    {.name = "with_metadata", .kind = Kind::KeywordOnly, .default_text = "True", .annotation = "bool"},
};

Ref build_by_name(PyObject* module, const Args& args) {
  PyObject* name = args[0];
  const bool with_metadata = vl::truthy(args[1]);

  // Pre-build checks.
  Ref cell_func = cell_function(module, name);
  if (!cell_func.is_none()) {
    Ref message = call_global(module, VL_ID("_check_component_default_args"), {name, cell_func});
    if (!message.is_none()) return check_failure(module, name, message.get(), VL_ID("ComponentAsDefaultArgError"));
  }
  Ref self_reference = call_global(module, VL_ID("_check_self_referencing_schematic"), {name});
  if (!self_reference.is_none()) {
    return check_failure(module, name, self_reference.get(), VL_ID("SelfReferenceError"));
  }

  Ref failure;

  // The component; its factory is a success as soon as it exists.
  Ref component;
  bool ok = guarded(
      module, name, &failure,
      [&] {
        component = vl::call_method(active_pdk(module), VL_ID("get_component"), {name});
        Ref db = vl::global(module, VL_ID("db"));
        vl::call_kw(vl::getattr(db, VL_ID("set_factories_status_by_names")), {name},
                    {{"status", VL_ID("SUCCESS")}});
      },
      [&](PyObject* exc) {
        return concat({VL_ID("Failed to build component "), name, VL_ID(": "), class_name(exc), VL_ID(": "),
                       text_of(exc)});
      });
  if (!ok) return failure;

  // The GDS file, with metadata in the GDS directory, without in its "no-meta".
  PyObject* flag = with_metadata ? Py_True : Py_False;
  ok = guarded(
      module, name, &failure,
      [&] {
        Ref directory = call_global(module, VL_ID("get_gds_dir"));
        if (!with_metadata) directory = vl::check(PyNumber_TrueDivide(directory.get(), VL_ID("no-meta")));
        const vl::files::ProjectFile file = cell_file(directory, name, ".gds");
        Ref build_dir = call_global(module, VL_ID("get_build_dir"));
        const vl::files::Fd dir = vl::files::open_output_directory(build_dir, directory);
        // The layout library writes by name, so it writes in a private
        // directory; the file reaches the project through the one writer.
        Ref shown = text_of(file.path);
        auto write = [&](const std::string& written) {
          Ref path = vl::call(vl::global(module, VL_ID("Path")), {vl::paths::fs_text(written)});
          vl::call_kw(vl::getattr(component, VL_ID("write_gds")), {path}, {{"with_metadata", flag}});
        };
        vl::files::put_library_file(build_dir, dir.get(), file.name, shown, "cell.gds", write,
                                    vl::files::Flush::kNone);
        vl::log(module, VL_ID("info"),
                concat({VL_ID("Successfully built component "), name, VL_ID(" to "), shown}));
      },
      [&](PyObject* exc) {
        return concat({VL_ID("Failed to save component "), name, VL_ID(": "), text_of(exc),
                       with_metadata ? VL_ID(" [with_metadata=True]") : VL_ID(" [with_metadata=False]")});
      });
  if (!ok) return failure;

  // The schema of a schematic cell with a stored record and a known source.
  bool schema_written = false;
  ok = guarded(
      module, name, &failure,
      [&] {
        Ref func = cell_function(module, name);
        if (!is_schematic_module(func.get())) return;
        Ref db = vl::global(module, VL_ID("db"));
        Ref records = vl::call_method(db, VL_ID("get_factories_by_name"), {name});
        Ref record = vl::call_method(records, VL_ID("get"), {name});
        if (record.is_none()) return;
        Ref source = vl::call_method(record, VL_ID("absolute_source"));
        if (source.is_none()) return;

        Ref yaml = vl::global(module, VL_ID("yaml"));
        Ref text = vl::call_method(source, VL_ID("read_text"));
        Ref netlist = vl::call_method(yaml, VL_ID("safe_load"), {text});
        Ref schema = call_global(module, VL_ID("linkscan_schema"), {netlist});

        Ref build_dir = call_global(module, VL_ID("get_build_dir"));
        Ref schemas_dir = vl::check(PyNumber_TrueDivide(build_dir.get(), VL_ID("schemas")));
        const vl::files::ProjectFile file = cell_file(schemas_dir, name, ".json");
        const vl::files::Fd dir = vl::files::open_output_directory(build_dir, schemas_dir);

        Ref orjson = vl::global(module, VL_ID("orjson"));
        Ref indent = vl::getattr(orjson, VL_ID("OPT_INDENT_2"));
        Ref fallback = vl::getattr(vl::global(module, VL_ID("shared")), VL_ID("none"));
        Ref data = vl::call_kw(vl::getattr(orjson, VL_ID("dumps")), {schema},
                               {{"option", indent}, {"default", fallback}});
        vl::files::put_bytes(dir.get(), file, data, vl::files::Flush::kNone);
        schema_written = true;
      },
      [&](PyObject* exc) {
        return concat({VL_ID("Failed to write schema for component "), name, VL_ID(": "), text_of(exc)});
      });
  if (!ok) return failure;
  // A cell defined in code, or a schematic without a record or a source, ends with its GDS file.
  if (!schema_written) return Ref::none();

  return call_global(module, VL_ID("_handle_build_success"), {name});
}

constexpr vl::ModuleFunction build_by_name_def{"_build_by_name", "Build a single component by name with proper error handling.",
                                               build_by_name_params, build_by_name, "FactoryRecord | None"};

}  // namespace

void init_single(PyObject* module) { vl::add_function<build_by_name_def>(module); }

}  // namespace build
