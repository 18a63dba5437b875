// Module `circbridge`: the one place the package takes the circuit-schema
// message types and the netlister from. It binds them directly at load, so
// a missing package fails the import of this module itself.
#include "common/module.hpp"

namespace {

void exec_circbridge(PyObject* module) {
  vl::import_from(module, "vlsir.circuit_pb2",
                  {"Connection", "ConnectionTarget", "Instance", "Module", "Package", "Port", "Signal"});
  vl::import_from(module, "vlsir.utils_pb2", {"Param", "Reference"});
  vl::import_from(module, "vlsirtools", {"netlist"});
  vl::set_all(module, {});
}

}  // namespace

VL_MODULE(circbridge, "The imports from vlsirtools.", exec_circbridge)
