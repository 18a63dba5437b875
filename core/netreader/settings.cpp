// Settings as the netlists carry them: keys renamed through the caller's key
// map, and lengths given in metres turned into micrometres.
#include "netreader/netreader.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace netreader {

namespace {

constexpr Param patch_params[] = {{.name = "settings", .type = Type::Dict, .annotation = "dict[str, Any]"},
                                  {.name = "settings_keymap", .type = Type::Dict, .annotation = "dict[str, str]"}};
constexpr Param convert_params[] = {{.name = "settings", .type = Type::Dict, .annotation = "dict[str, Any]"}};
constexpr Param probably_params[] = {{.name = "val", .annotation = "float"},
                                     {.name = "low", .default_text = "1e-10", .annotation = "float"},
                                     {.name = "high", .default_text = "0.01", .annotation = "float"}};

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

constexpr vl::ModuleFunction probably_def{"_is_probably_um", nullptr, probably_params, is_probably_um, "bool"};

// A setting with its key's UTF-8, whose byte order is the host's order of
// texts (code points). Owned: a caller's `__getitem__` may change the dict.
struct Setting {
  Utf8 text;
  Ref key;
  Ref value;
};

// The settings sorted by key; false when some key is not an exact text.
bool sorted_settings(PyObject* settings, std::vector<Setting>& items) {
  items.reserve(static_cast<size_t>(PyDict_GET_SIZE(settings)));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(settings, &pos, &key, &value);) {
    if (!PyUnicode_CheckExact(key)) return false;
    items.push_back({Utf8(key), Ref::borrow(key), Ref::borrow(value)});
  }
  auto by_text = [](const Setting& a, const Setting& b) { return a.text.view() < b.text.view(); };
  if (!std::is_sorted(items.begin(), items.end(), by_text)) std::sort(items.begin(), items.end(), by_text);
  return true;
}

// Whether the keys are texts already in sorted order.
bool in_text_order(PyObject* settings) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Utf8 previous;
  bool first = true;
  for (Py_ssize_t pos = 0; PyDict_Next(settings, &pos, &key, &value);) {
    if (!PyUnicode_CheckExact(key)) return false;
    Utf8 current(key);
    if (!first && !(previous.view() < current.view())) return false;
    previous = std::move(current);
    first = false;
  }
  return true;
}

Ref mapped_keys(Borrowed settings, Borrowed keymap) {
  const bool no_renames = PyDict_GET_SIZE(keymap.get()) == 0;
  // Nothing to rename or reorder: a copy is the same new dict.
  if (no_renames && in_text_order(settings.get())) return vl::check(PyDict_Copy(settings.get()));
  Ref mapped = vl::check(PyDict_New());
  std::vector<Setting> items;
  if (sorted_settings(settings.get(), items)) {
    for (const Setting& item : items) {
      Ref value = vl::check(PyObject_GetItem(settings.get(), item.key.get()));
      Ref target = no_renames ? Ref() : vl::dict_get(keymap, item.key);
      vl::check(PyDict_SetItem(mapped.get(), target ? target.get() : item.key.get(), value.get()));
    }
    return mapped;
  }
  Ref keys = vl::check(PyDict_Keys(settings.get()));
  vl::check(PyList_Sort(keys.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    Ref key = list_item(keys, i);
    Ref value = vl::check(PyObject_GetItem(settings.get(), key.get()));
    Ref target = vl::dict_get(keymap, key);
    vl::check(PyDict_SetItem(mapped.get(), target ? target.get() : key.get(), value.get()));
  }
  return mapped;
}

// Whether the lengths of `settings` convert without running code of the
// caller's: every key an exact text (storing under it calls no __hash__ or
// __eq__) and every float an exact float (its product calls no __mul__).
// `has_floats` tells whether there is any float to convert.
bool plain_settings(PyObject* settings, bool& has_floats) {
  has_floats = false;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(settings, &pos, &key, &value);) {
    if (!PyUnicode_CheckExact(key) || (PyFloat_Check(value) && !PyFloat_CheckExact(value))) return false;
    has_floats = has_floats || PyFloat_CheckExact(value);
  }
  return true;
}

// Within the default bounds of `_is_probably_um`: a length given in metres.
bool probably_metres(double d) { return 1e-10 < d && d < 1e-2; }

// The value in micrometres when it is a float that is probably a length in
// metres; empty otherwise.
Ref in_micrometres(PyObject* value) {
  if (!PyFloat_Check(value) || !probably_metres(PyFloat_AS_DOUBLE(value))) return Ref();
  return vl::check(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value) * 1e6));
}

// Whether the module's own `_is_probably_um` tests the floats of plain
// settings. It is read only when there is a float, as plain Python reads it
// at the first float (a settings dict without one needs no binding).
bool own_length_test(Context& context, bool has_floats) {
  return !has_floats || vl::is_module_function<probably_def>(context.bindings[Name::is_probably_um]);
}

Ref converted(Context& context, Borrowed settings) {
  bool has_floats = false;
  if (plain_settings(settings.get(), has_floats) && own_length_test(context, has_floats)) {
    // No code of the caller's runs: replacing the value of a key while
    // iterating leaves the iteration intact.
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(settings.get(), &pos, &key, &value);) {
      if (Ref product = in_micrometres(value)) vl::check(PyDict_SetItem(settings.get(), key, product.get()));
    }
    return Ref::borrow(settings.get());
  }
  // The dict's own iteration, which notices a change of its size as plain
  // Python does; the test is read at each float, as a call reads it.
  Ref items = vl::check(PyObject_GetIter(vl::call_method(settings, VL_ID("items")).get()));
  while (Ref entry = Ref::steal(PyIter_Next(items.get()))) {
    PyObject* key = PyTuple_GET_ITEM(entry.get(), 0);
    PyObject* value = PyTuple_GET_ITEM(entry.get(), 1);
    if (!PyFloat_Check(value)) continue;
    Ref test = context.bindings[Name::is_probably_um];
    const bool length = vl::is_module_function<probably_def>(test) ? probably_metres(PyFloat_AS_DOUBLE(value))
                                                                   : vl::truthy(vl::call(test, {value}));
    if (!length) continue;
    Ref factor = vl::check(PyFloat_FromDouble(1e6));
    Ref product = vl::check(PyNumber_Multiply(value, factor.get()));
    vl::check(PyDict_SetItem(settings.get(), key, product.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return Ref::borrow(settings.get());
}

Ref map_settings_keys(PyObject*, const Args& args) {
  PyObject* settings = args[0];
  PyObject* settings_keymap = args[1];
  return mapped_keys(settings, settings_keymap);
}

Ref convert_um(PyObject* module, const Args& args) {
  PyObject* settings = args[0];
  Context context(module);
  return converted(context, settings);
}

Ref patched(Context& context, Borrowed settings, Borrowed keymap);

Ref patch_settings_fn(PyObject* module, const Args& args) {
  PyObject* settings = args[0];
  PyObject* settings_keymap = args[1];
  Context context(module);
  return patched(context, settings, settings_keymap);
}

constexpr const char* kSettings = "dict[str, Any]";
constexpr vl::ModuleFunction map_def{"_map_settings_keys", nullptr, patch_params, map_settings_keys, kSettings};
constexpr vl::ModuleFunction convert_def{"_convert_um", nullptr, convert_params, convert_um, kSettings};
constexpr vl::ModuleFunction patch_def{"_patch_settings", nullptr, patch_params, patch_settings_fn, kSettings};

// Keys sorted and lengths converted in one new dict, as mapping through an
// empty key map and then converting give it; empty when some key is not an
// exact text, some float value not an exact float or the length test not the
// module's own (no code of the caller's runs either way).
Ref sorted_and_converted(Context& context, Borrowed settings) {
  bool has_floats = false;
  std::vector<Setting> items;
  if (!plain_settings(settings.get(), has_floats) || !own_length_test(context, has_floats)) return Ref();
  if (!sorted_settings(settings.get(), items)) return Ref();
  Ref result = vl::check(PyDict_New());
  for (const Setting& item : items) {
    Ref product = in_micrometres(item.value.get());
    vl::check(PyDict_SetItem(result.get(), item.key.get(), product ? product.get() : item.value.get()));
  }
  return result;
}

// The body of `_patch_settings`: `_convert_um(_map_settings_keys(settings,
// keymap))`, both helpers read before either runs.
Ref patched(Context& context, Borrowed settings, Borrowed keymap) {
  Ref convert = context.bindings[Name::convert_um];
  Ref map = context.bindings[Name::map_settings_keys];
  const bool own_convert = vl::is_module_function<convert_def>(convert);
  if (own_convert && vl::is_module_function<map_def>(map) && PyDict_CheckExact(settings.get()) &&
      PyDict_GET_SIZE(keymap.get()) == 0) {
    if (Ref result = sorted_and_converted(context, settings)) return result;
  }
  Ref mapped = vl::is_module_function<map_def>(map) ? mapped_keys(settings, keymap) : vl::call(map, {settings, keymap});
  if (!own_convert) return vl::call(convert, {mapped});
  check_argument("settings", mapped, Type::Dict);
  return converted(context, mapped);
}

}  // namespace

Ref patch_settings(Context& context, Borrowed settings, Borrowed keymap) {
  Ref function = context.bindings[Name::patch_settings];
  if (!vl::is_module_function<patch_def>(function)) return vl::call(function, {settings, keymap});
  check_argument("settings", settings, Type::Dict);
  check_argument("settings_keymap", keymap, Type::Dict);
  return patched(context, settings, keymap);
}

void add_map_settings_keys(PyObject* module) { vl::add_function<map_def>(module); }
void add_convert_um(PyObject* module) { vl::add_function<convert_def>(module); }
void add_is_probably_um(PyObject* module) { vl::add_function<probably_def>(module); }
void add_patch_settings(PyObject* module) { vl::add_function<patch_def>(module); }

}  // namespace netreader
