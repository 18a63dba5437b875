// Module `solidview`: execution of the module body and the small helpers the
// other files share.
#include "solidview/solidview.hpp"

namespace solidview {

bool assertions_enabled() {
  // Held: `sys.flags` is any object a caller put there, and reading its
  // attribute may run code that rebinds it while the read still uses it.
  Ref flags = Ref::borrow(PySys_GetObject("flags"));
  if (!flags) return true;
  Ref optimize = vl::getattr(flags, VL_ID("optimize"));
  return !vl::truthy(optimize);
}

// Acts like an `assert` statement with no message. Unlike `assert`, the condition has already been
// computed by the caller, even under -O.
void check_assertion(bool condition) {
  if (condition || !assertions_enabled()) return;
  PyErr_SetNone(PyExc_AssertionError);
  vl::throw_error();
}

// An exact float comes back as the same object. Anything else goes through float(): 3 gives 3.0,
// and a float subclass gives a plain float.
Ref to_float(PyObject* value) {
  if (PyFloat_CheckExact(value)) return Ref::borrow(value);
  return vl::check(PyNumber_Float(value));
}

// None passes unchanged. Only floats, ints (bool included, so True gives 1.0) and types with
// `__float__` or `__index__` are accepted. A str such as "1" is rejected, although float() would
// take it.
Ref optional_float(const char* name, PyObject* value) {
  if (value == Py_None || PyFloat_CheckExact(value)) return Ref::borrow(value);
  PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  const bool numeric = PyFloat_Check(value) || PyLong_Check(value) ||
                       (number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr));
  if (!numeric) vl::raise_argument_type(name, "float", value);
  return to_float(value);
}

// -1 is also a valid result, so only a pending error tells a failed conversion apart.
long long integer(Borrowed value) {
  const long long v = PyLong_AsLongLong(value.get());
  if (v == -1 && PyErr_Occurred()) vl::throw_error();
  return v;
}

// True only when `name` on owner resolves to the function made from spec. A method bound to some
// other object, or a missing attribute, gives false.
bool is_own_method(Borrowed owner, PyObject* name, const FunctionSpec& spec) {
  Ref found = vl::getattr_optional(owner, name);
  if (!found) return false;
  PyObject* function = found.get();
  if (PyMethod_Check(function)) {
    if (PyMethod_GET_SELF(function) != owner.get()) return false;
    function = PyMethod_GET_FUNCTION(function);
  }
  return vl::is_function_of(function, spec);
}

void expect_str(Borrowed value) {
  if (value.get() != Py_None && !PyUnicode_Check(value.get())) vl::raise_result_type("str", value);
}

// Joins as "parent/label"; for example, "top" and "wg" give "top/wg".
Ref join_id(Borrowed parent, Borrowed label) {
  expect_str(parent);
  expect_str(label);
  Ref with_slash = concat(parent, vl::str("/"));
  return concat(with_slash, label);
}

namespace {

// The imports come first because add_data_model needs dataclass, field, np and npt, and add_output
// needs Enum. FORMAT and VERSION are set before add_data_model, which reads them as defaults.
void exec_solidview(PyObject* module) {
  // Standard modules and names.
  for (const char* name : {"base64", "math", "tempfile"}) vl::set_global(module, name, vl::import(name));
  vl::import_from(module, "dataclasses", {"dataclass", "field", "fields", "is_dataclass"});
  vl::import_from(module, "enum", {"Enum", "auto"});
  vl::import_from(module, "fnmatch", {"fnmatch"});
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any", "TypeAlias", "cast"});

  // Libraries and sibling modules, imported at first use.
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});
  vl::bind_lazy(module, "npt", "numpy.typing");
  vl::bind_lazy(module, "qpdk", "quillet.pdk");
  vl::bind_lazy(module, "qlt", "quillet.technology");
  vl::bind_lazy(module, "tvx", "tavrix");
  vl::bind_lazy(module, "pya", "klayout.db");
  vl::bind_lazy(module, "kdb", "klayout.dbcore");
  vl::bind_lazy(module, "np", "numpy");
  vl::bind_lazy(module, "orjson", "orjson");
  vl::bind_lazy(module, "sg", "shapely.geometry");
  vl::bind_lazy(module, "vln_pdk", "vorlane.core.pdk");
  vl::bind_lazy(module, "comms", "vorlane.core.communication");
  vl::bind_lazy(module, "m", "vorlane.models");
  vl::bind_lazy(module, "shared", "vorlane.core.shared");

  // Only the name "solidview" is exported by a star import.
  vl::set_all(module, {"solidview"});
  vl::set_global(module, "FORMAT", vl::str("GDS"));
  vl::set_global(module, "VERSION", vl::str("3"));

  add_data_model(module);
  add_ktrans(module);
  add_output(module);
  add_parse_gds(module);
  add_layer_properties(module);
  add_entry_functions(module);
}

}  // namespace

}  // namespace solidview

VL_MODULE(solidview, nullptr, solidview::exec_solidview)
