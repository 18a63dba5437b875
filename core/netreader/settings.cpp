// Settings as the netlists carry them: keys renamed through the caller's key
// map, and lengths given in metres turned into micrometres.
#include "netreader/netreader.hpp"

#include <cmath>

namespace netreader {

namespace {

constexpr Param patch_params[] = {{"settings", Kind::Positional, Type::Dict},
                                  {"settings_keymap", Kind::Positional, Type::Dict}};
constexpr Param convert_params[] = {{"settings", Kind::Positional, Type::Dict}};
constexpr Param probably_params[] = {{"val"}, {"low", Kind::Positional, Type::Any, false, "1e-10"},
                                     {"high", Kind::Positional, Type::Any, false, "0.01"}};

double as_double(PyObject* value) {
  const double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) vl::throw_error();
  return d;
}

Ref is_probably_um(PyObject*, const Args& args) {
  const double val = as_double(args[0]);
  const double low = as_double(args[1]);
  const double high = as_double(args[2]);
  return Ref::borrow(low < val && val < high ? Py_True : Py_False);
}

constexpr vl::ModuleFunction probably_def{"_is_probably_um", nullptr, probably_params, is_probably_um};

Ref map_settings_keys(PyObject*, const Args& args) {
  PyObject* settings = args[0];
  PyObject* keymap = args[1];
  Ref keys = vl::check(PyDict_Keys(settings));
  vl::check(PyList_Sort(keys.get()));
  Ref mapped = vl::check(PyDict_New());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    Ref value = vl::check(PyObject_GetItem(settings, key));
    Ref target = vl::dict_get(keymap, key);
    vl::check(PyDict_SetItem(mapped.get(), target ? target.get() : key, value.get()));
  }
  return mapped;
}

Ref convert_um(PyObject* module, const Args& args) {
  PyObject* settings = args[0];
  Ref test = vl::global(module, VL_ID("_is_probably_um"));
  const bool own_test = vl::is_module_function<probably_def>(test.get());
  Ref items = vl::check(PyDict_Items(settings));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    if (!PyFloat_Check(value)) continue;
    const double d = PyFloat_AS_DOUBLE(value);
    const bool length = own_test ? (1e-10 < d && d < 1e-2)
                                 : vl::check(PyObject_IsTrue(vl::call(test.get(), {value}).get())) == 1;
    if (!length) continue;
    Ref factor = vl::check(PyFloat_FromDouble(1e6));
    Ref product = vl::check(PyNumber_Multiply(value, factor.get()));
    vl::check(PyDict_SetItem(settings, key, product.get()));
  }
  return Ref::borrow(settings);
}

Ref patch_settings(PyObject* module, const Args& args) {
  Ref mapped = call_global(module, "_map_settings_keys", {args[0], args[1]});
  return call_global(module, "_convert_um", {mapped.get()});
}

constexpr vl::ModuleFunction map_def{"_map_settings_keys", nullptr, patch_params, map_settings_keys};
constexpr vl::ModuleFunction convert_def{"_convert_um", nullptr, convert_params, convert_um};
constexpr vl::ModuleFunction patch_def{"_patch_settings", nullptr, patch_params, patch_settings};

}  // namespace

void add_map_settings_keys(PyObject* module) { vl::add_function<map_def>(module); }
void add_convert_um(PyObject* module) { vl::add_function<convert_def>(module); }
void add_is_probably_um(PyObject* module) { vl::add_function<probably_def>(module); }
void add_patch_settings(PyObject* module) { vl::add_function<patch_def>(module); }

}  // namespace netreader
