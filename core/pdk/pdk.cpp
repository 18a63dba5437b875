// Module `pdk`: the project's PDK. It builds the PDK that the settings name
// once per process, activates it on every get_pdk(), and keeps a frozen
// second build of it as the base PDK.
//
// Loading the module imports the standard modules, the lazy-loading module and
// the layout library (FrozenPdk subclasses its PDK class); every other outside
// module is a lazy placeholder, imported at its first use.
#include "pdk/pdk.hpp"

namespace pdk {

void wrap_with_cache(PyObject* module, const char* name) {
  vl::Ref cache = vl::global(module, VL_ID("cache"));
  vl::Ref function = vl::global(module, vl::str(name));
  vl::set_global(module, name, vl::call(cache, {function}));
}

vl::Ref log_text(PyObject* prefix, vl::Borrowed value) {
  vl::Ref shown = vl::check(PyObject_Format(value.get(), nullptr));
  return vl::check(PyUnicode_Concat(prefix, shown.get()));
}

namespace {

void exec_pdk(PyObject* module) {
  // Standard modules and names.
  for (const char* name : {"importlib", "json", "sys", "warnings"}) vl::set_global(module, name, vl::import(name));
  vl::import_from(module, "collections", {"defaultdict"});
  vl::import_from(module, "collections.abc", {"Callable", "Iterable"});
  vl::import_from(module, "copy", {"copy", "deepcopy"});
  vl::import_from(module, "functools", {"cache"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "types", {"ModuleType"});
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any", "cast"});
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});

  // Outside modules, imported at first use.
  vl::bind_lazy(module, "m", "vorlane.models");
  vl::bind_lazy(module, "rmap", "vorlane.core.reachmap");
  vl::bind_lazy(module, "ql", "quillet");
  vl::bind_lazy(module, "log", "vorlane.logger", "get_logger");
  vl::bind_lazy(module, "settings", "vorlane.settings");
  vl::bind_lazy(module, "frozendict", "frozendict", "frozendict");
  vl::bind_lazy(module, "imports", "vorlane.core.imports");
  vl::bind_lazy(module, "db", "vorlane.core.database");
  vl::bind_lazy(module, "register_models", "vorlane.core.models", "register_models");

  add_get_pdk(module);
  add_get_base_pdk(module);
  wrap_with_cache(module, "get_base_pdk");
  add_register_cells(module);
  add_activate_pdk_by_name(module);
  add_frozen_pdk_class(module);  // imports the layout library
  add_cached_builder(module);
  wrap_with_cache(module, "_get_pdk");
  add_registration_helpers(module);
}

}  // namespace

}  // namespace pdk

VL_MODULE(pdk, "PDK Utilties.", pdk::exec_pdk)
