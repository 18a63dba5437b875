// Module `build`: named cells of the active PDK built into GDS files, a JSON
// schema for every cell defined by a schematic, each factory's build status
// kept in the factory database, one report file per failed cell and reload
// messages to the IDE panel.
//
// Loading the module imports the settings module (for `get_build_dir`) and
// the lazy loader; everything else is a placeholder imported at first use.
#include "build/build.hpp"
#include "common/classes.hpp"

#include <utility>

namespace build {

Ref class_name(PyObject* obj) { return vl::check(PyType_GetName(Py_TYPE(obj))); }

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
