// Module `shared`: the frame in which the package's commands run, output
// control, never-failing calls, default-argument extraction, the JSON
// fallback hook and the report-database merge.
//
// Importing it stays cheap: the command-line library, the logger and the PDK
// module are lazy placeholders, imported at first use.
#include "shared/shared.hpp"

#include "common/errors.hpp"

namespace shared {

namespace {

void exec_shared(PyObject* module) {
  // Standard modules and names.
  for (const char* name : {"inspect", "json", "os", "sys", "warnings"}) {
    vl::set_global(module, name, vl::import(name));
  }
  vl::set_global(module, "ET", vl::import("xml.etree.ElementTree"));
  vl::import_from(module, "collections.abc", {"Callable", "Iterator"});
  vl::import_from(module, "contextlib", {"contextmanager"});
  vl::import_from(module, "functools", {"partial", "wraps"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any", "TypeVar", "cast"});

  // The command-line library, the logger and the active-PDK accessor, at first use.
  vl::bind_lazy(module, "typer", "typer");
  vl::bind_lazy(module, "log", "vorlane.logger", "get_logger");
  vl::bind_lazy(module, "get_pdk", "vorlane.core.pdk", "get_pdk");

  // F = TypeVar("F", bound=Callable), the type of what try_func wraps.
  vl::Ref type_var = vl::global(module, VL_ID("TypeVar"));
  vl::Ref callable = vl::global(module, VL_ID("Callable"));
  vl::set_global(module, "F", vl::call_kw(type_var, {VL_ID("F")}, {{"bound", callable}}));

  add_ignore_prints(module);
  add_cli_environment(module);
  add_print_to_file(module);
  add_try_func(module);
  add_extract_function_arguments(module);
  add_none(module);
  add_merge_rdb_strings(module);
}

}  // namespace

}  // namespace shared

VL_MODULE(shared, "Shared utilities.", shared::exec_shared)
