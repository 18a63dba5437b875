// vorlane.core.reachmap: the graph of cell factories built from the static
// call-graph data, the factory records derived from it, and its drawing.
// Start reading here: the exec body lists the bindings, then each area's
// functions in the module's order.
#include "reachmap.hpp"

namespace reachmap {


Ref resolve(PyObject* module, PyObject* value, std::string* text) {
  Ref path_type = vl::global(module, VL_ID("Path"));
  return vl::paths::resolve(path_type.get(), value, text);
}

namespace {

void exec_reachmap(PyObject* module) {
  vl::set_global(module, "importlib", vl::import("importlib"));
  vl::import_from(module, "collections.abc", {"Iterable"});
  vl::import_from(module, "functools", {"cache"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "typing", {"TYPE_CHECKING"});
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});
  vl::bind_lazy(module, "get_base_pdk", "vorlane.core.pdk", "get_base_pdk");
  vl::bind_lazy(module, "ql", "quillet");
  vl::bind_lazy(module, "m", "vorlane.models");
  vl::bind_lazy(module, "log", "vorlane.logger", "get_logger");
  vl::bind_lazy(module, "settings", "vorlane.settings");
  vl::bind_lazy(module, "nx", "networkx");
  vl::bind_lazy(module, "plt", "matplotlib.pyplot");
  vl::bind_lazy(module, "generate_call_graph", "vorlane.vorlane", "generate_call_graph");

  init_default_lib_paths(module);
  init_graph(module);
  init_records(module);
  init_drawing(module);
  init_lib_helpers(module);
}

}  // namespace
}  // namespace reachmap

VL_MODULE(reachmap, "Create a graph of the layout library's components and functions.", reachmap::exec_reachmap)
