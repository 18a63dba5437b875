// Module `resultvault`: bindings in load order. The simulation record types
// are imported at once; the settings, the logger, orjson and the package
// version are placeholders imported at their first use.
#include "resultvault/resultvault.hpp"

namespace resultvault {

namespace {

void exec_resultvault(PyObject* module) {
  for (const char* name : {"hashlib", "json"}) vl::set_global(module, name, vl::import(name));
  vl::import_from(module, "datetime", {"datetime", "UTC"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any"});
  vl::import_from(module, "vorlane.models",
                  {"SimulationHyperparameters", "SimulationStatus", "StoredSimulationResult"});

  vl::bind_lazy(module, "orjson", "orjson");
  vl::bind_lazy(module, "__version__", "vorlane", "__version__");
  vl::bind_lazy(module, "log", "vorlane.logger", "get_logger");
  vl::bind_lazy(module, "get_pdk_name", "vorlane.settings", "get_pdk_name");
  vl::bind_lazy(module, "get_simulations_dir", "vorlane.settings", "get_simulations_dir");

  add_identity_functions(module);
  add_store_functions(module);
}

}  // namespace

}  // namespace resultvault

VL_MODULE(resultvault, nullptr, resultvault::exec_resultvault)
