// Module `build`: named cells of the active PDK built into GDS files, a JSON
// schema for every cell defined by a schematic, each factory's build status
// kept in the factory database, one report file per failed cell and reload
// messages to the IDE panel.
//
// Loading the module imports the settings module (for `get_build_dir`) and
// the lazy loader; everything else is a placeholder imported at first use.
#include "build/build.hpp"
#include "common/classes.hpp"

#include <string_view>
#include <utility>

namespace build {

Ref class_name(PyObject* obj) { return vl::check(PyType_GetName(Py_TYPE(obj))); }

CellFile file_for_cell(PyObject* directory, PyObject* name, const char* suffix) {
  auto refuse = [&](const char* why) {
    Ref shown = vl::check(PyObject_Repr(name));
    Ref message = vl::check(PyUnicode_FromFormat("Cell name %U cannot be used as a file name in %S: %s.", shown.get(),
                                                 directory, why));
    PyErr_SetObject(PyExc_ValueError, message.get());
    vl::throw_error();
  };
  if (PyUnicode_GET_LENGTH(name) == 0) refuse("it is empty");
  if (PyUnicode_CompareWithASCIIString(name, ".") == 0 || PyUnicode_CompareWithASCIIString(name, "..") == 0) {
    refuse("it names a directory");
  }
  auto holds = [&](Py_UCS4 ch) {
    const Py_ssize_t at = PyUnicode_FindChar(name, ch, 0, PyUnicode_GET_LENGTH(name), 1);
    if (at == -2) vl::throw_error();
    return at >= 0;
  };
  if (holds('/')) refuse("it holds a path separator");
  if (holds(0)) refuse("it holds a NUL character");

  // A link at the name is no reason to refuse it: the writer replaces the
  // link itself and never follows it.
  Ref file_name = vl::check(PyUnicode_Concat(name, vl::str(suffix).get()));
  Ref path = vl::check(PyNumber_TrueDivide(directory, file_name.get()));
  return {std::move(path), vl::paths::fs_bytes(file_name.get())};
}

void put_bytes(int dir, const CellFile& file, PyObject* data) {
  Ref bytes = vl::check(PyBytes_FromObject(data));
  const std::string_view view(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  int error = 0;
  {
    vl::files::WithoutGil writing;  // `bytes` is immutable and held here
    error = vl::files::replace_entry(dir, file.name, view);
  }
  if (error != 0) vl::files::raise_os_error(error, text_of(file.path).get());  // named as open() names it
}

namespace {

void exec_build(PyObject* module) {
  vl::note_refused_subclasses();  // this module's typed arguments say why a subclass is refused
  // Standard modules and names; the settings module is imported eagerly.
  vl::set_global(module, "inspect", vl::import("inspect"));
  vl::set_global(module, "traceback", vl::import("traceback"));
  vl::import_from(module, "collections.abc", {"Callable"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "typing", {"TYPE_CHECKING"});
  vl::import_from(module, "vorlane.settings", {"get_build_dir"});
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});

  // Outside modules and siblings, imported at first use.
  vl::bind_lazy(module, "m", "vorlane.models");
  vl::bind_lazy(module, "comms", "vorlane.core.communication");
  vl::bind_lazy(module, "natsorted", "natsort", "natsorted");
  vl::bind_lazy(module, "yaml", "yaml");
  vl::bind_lazy(module, "orjson", "orjson");
  vl::bind_lazy(module, "rmap", "vorlane.core.reachmap");
  vl::bind_lazy(module, "pdk", "vorlane.core.pdk");
  vl::bind_lazy(module, "log", "vorlane.logger", "get_logger");
  vl::bind_lazy(module, "get_gds_dir", "vorlane.settings", "get_gds_dir");
  vl::bind_lazy(module, "get_log_dir", "vorlane.settings", "get_log_dir");
  vl::bind_lazy(module, "db", "vorlane.core.database");
  vl::bind_lazy(module, "linkscan_schema", "vorlane.core.schema", "linkscan_schema");
  vl::bind_lazy(module, "shared", "vorlane.core.shared");

  // The check failures: made only to be reported, never raised.
  const vl::ClassSpec default_arg_error{
      "ComponentAsDefaultArgError", "Raised when a cell function has a Component instance as a default argument.", {}};
  const vl::ClassSpec self_reference_error{"SelfReferenceError",
                                           "Raised when a schematic references itself as an instance.", {}};
  vl::set_global(module, "ComponentAsDefaultArgError",
                 vl::make_subclass(module, default_arg_error, PyExc_Exception));
  vl::set_global(module, "SelfReferenceError", vl::make_subclass(module, self_reference_error, PyExc_Exception));

  init_batch(module);
  init_single(module);
  init_checks(module);
  init_failures(module);
}

}  // namespace

}  // namespace build

VL_MODULE(build, "Build GDS files for components by their names.", build::exec_build)
