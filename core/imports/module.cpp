// vorlane.core.imports: importing project files under dotted module names,
// schematic modules, cell names found by text, and the search for
// partial-cell definitions. Start reading here: the exec body lists the
// bindings and then each area's functions in the module's order.
#include "imports.hpp"

namespace imports {

void debug(PyObject* module, PyObject* text) { vl::log(module, VL_ID("debug"), text); }

Ref sys_modules(PyObject* module) {
  Ref sys = vl::global(module, VL_ID("sys"));
  return vl::getattr(sys, VL_ID("modules"));
}

Ref resolve(PyObject* module, PyObject* value, std::string* text) {
  Ref path_type = vl::global(module, VL_ID("Path"));
  return vl::paths::resolve(path_type.get(), value, text);
}

namespace {

void exec_imports(PyObject* module) {
  vl::set_global(module, "ast", vl::import("ast"));
  vl::import("importlib.util");
  vl::set_global(module, "importlib", vl::import("importlib"));
  vl::set_global(module, "re", vl::import("re"));
  vl::set_global(module, "sys", vl::import("sys"));
  vl::import_from(module, "collections.abc", {"Iterable"});
  vl::import_from(module, "functools", {"cache"});
  vl::import_from(module, "itertools", {"chain"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "types", {"ModuleType"});
  vl::import_from(module, "typing", {"TYPE_CHECKING"});
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});
  vl::bind_lazy(module, "yaml", "yaml");
  vl::bind_lazy(module, "ql", "quillet");
  vl::bind_lazy(module, "log", "vorlane.logger", "get_logger");
  vl::bind_lazy(module, "settings", "vorlane.settings");

  init_project_import(module);
  init_cell_names(module);
  init_schematics(module);
  init_partial_search(module);
}

}  // namespace
}  // namespace imports

VL_MODULE(imports, "Utility functions for importing modules from file paths.", imports::exec_imports)
