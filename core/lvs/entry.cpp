// run_lvs: the LVS entry. The engine comes from the argument or, when none
// is given, from the setting `lvs.engine`; "norrik" selects the outside
// engine, every other value the built-in optical check.
#include "lvs/lvs.hpp"

namespace lvs {

namespace {

using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

constexpr Param run_lvs_params[] = {
    {"cell"},
    {"ref", Kind::Positional, Type::Str, true, "None"},
    {"equivalent_ports", Kind::Positional, Type::Dict, true, "None"},
    {"engine", Kind::Positional, Type::Str, true, "None"},
};

// get_settings()["lvs"]["engine"], read anew on every call.
Ref configured_engine() {
  Ref get_settings = import_name("vorlane.settings", "get_settings");
  Ref settings = vl::call(get_settings);
  Ref section = vl::check(PyObject_GetItem(settings.get(), VL_ID("lvs")));
  Ref engine = vl::check(PyObject_GetItem(section.get(), VL_ID("engine")));
  if (!engine.is_none() && !PyUnicode_CheckExact(engine.get())) vl::raise_result_type("str", engine);
  return engine;
}

Ref run_lvs(PyObject* module, const vl::Args& args) {
  PyObject* cell = args[0];
  PyObject* ref = args[1];
  PyObject* equivalent_ports = args[2];
  PyObject* given_engine = args[3];
  Ref engine = given_engine == Py_None ? configured_engine() : Ref::borrow(given_engine);

  if (!engine.is_none() && PyUnicode_EqualToUTF8(engine.get(), "norrik")) {
    if (ref == Py_None) vl::raise(PyExc_ValueError, "The 'norrik' engine requires a reference netlist path.");
    Ref run = module_callable(module, "_run_norrik_lvs");
    return vl::call_kw(run, {}, {{"cell", cell}, {"ref", ref}});
  }
  Ref optical = module_callable(module, "optical_lvs");
  return vl::call_kw(optical, {}, {{"cell", cell}, {"ref", ref}, {"equivalent_ports", equivalent_ports}});
}

constexpr vl::ModuleFunction run_lvs_def{"run_lvs", nullptr, run_lvs_params, run_lvs};

}  // namespace

void add_run_lvs(PyObject* module) { vl::add_function<run_lvs_def>(module); }

}  // namespace lvs
