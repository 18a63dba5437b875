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

// The keys in the host's order of texts (code points, which UTF-8 bytes keep).
bool sorted_texts(PyObject* settings, std::vector<std::pair<string_view, Ref>>& keys, std::vector<Utf8>& texts) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(settings, &pos, &key, &value);) {
    if (!PyUnicode_CheckExact(key)) return false;
    texts.emplace_back(key);
    keys.emplace_back(texts.back().view(), Ref::borrow(key));
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

// Whether the keys are texts already in sorted order.
bool in_text_order(PyObject* settings) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  string_view previous;
  Utf8 previous_text;
  bool first = true;
  for (Py_ssize_t pos = 0; PyDict_Next(settings, &pos, &key, &value);) {
    if (!PyUnicode_CheckExact(key)) return false;
    Utf8 text;
    string_view current;
    if (PyUnicode_IS_ASCII(key)) {
      current = string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(key)));
    } else {
      text = Utf8(key);
      current = text.view();
    }
    if (!first && !(previous < current)) return false;
    previous = current;
    previous_text = std::move(text);
    first = false;
  }
  return true;
}

Ref mapped_keys(Borrowed settings, Borrowed keymap) {
  const bool no_renames = PyDict_GET_SIZE(keymap.get()) == 0;
  // Nothing to rename or reorder: a copy is the same new dict.
  if (no_renames && in_text_order(settings.get())) return vl::check(PyDict_Copy(settings.get()));
  Ref mapped = vl::check(PyDict_New());
  std::vector<std::pair<string_view, Ref>> text_keys;
  std::vector<Utf8> texts;
  if (sorted_texts(settings.get(), text_keys, texts)) {
    for (const auto& [text, key] : text_keys) {
      Ref value = vl::check(PyObject_GetItem(settings.get(), key.get()));
      Ref target = no_renames ? Ref() : vl::dict_get(keymap, key);
      vl::check(PyDict_SetItem(mapped.get(), target ? target.get() : key.get(), value.get()));
    }
    return mapped;
  }
  Ref keys = vl::check(PyDict_Keys(settings.get()));
  vl::check(PyList_Sort(keys.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    Ref value = vl::check(PyObject_GetItem(settings.get(), key));
    Ref target = vl::dict_get(keymap, key);
    vl::check(PyDict_SetItem(mapped.get(), target ? target.get() : key, value.get()));
  }
  return mapped;
}

// Whether every float value is an exact float, whose product runs no code of
// the caller's.
bool plain_floats(PyObject* settings) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(settings, &pos, &key, &value);) {
    if (PyFloat_Check(value) && !PyFloat_CheckExact(value)) return false;
  }
  return true;
}

Ref converted(Context& context, Borrowed settings) {
  Ref test = context.bindings[Name::is_probably_um];
  const bool own_test = vl::is_module_function<probably_def>(test);
  if (own_test && plain_floats(settings.get())) {
    // Replacing the value of a key while iterating leaves the iteration intact.
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(settings.get(), &pos, &key, &value);) {
      if (!PyFloat_Check(value)) continue;
      const double d = PyFloat_AS_DOUBLE(value);
      if (!(1e-10 < d && d < 1e-2)) continue;
      Ref product = vl::check(PyFloat_FromDouble(d * 1e6));
      vl::check(PyDict_SetItem(settings.get(), key, product.get()));
    }
    return Ref::borrow(settings.get());
  }
  Ref items = vl::check(PyDict_Items(settings.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    if (!PyFloat_Check(value)) continue;
    const double d = PyFloat_AS_DOUBLE(value);
    const bool length = own_test ? (1e-10 < d && d < 1e-2) : vl::truthy(call_foreign(test, {value}));
    if (!length) continue;
    Ref factor = vl::check(PyFloat_FromDouble(1e6));
    Ref product = vl::check(PyNumber_Multiply(value, factor.get()));
    vl::check(PyDict_SetItem(settings.get(), key, product.get()));
  }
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

struct Setting {
  string_view text;
  PyObject* key;
  PyObject* value;
};

// Keys sorted and lengths converted in one new dict, as mapping through an
// empty key map and then converting give it; empty when some key is not an
// exact text or some float value not an exact float (no code of the caller's
// runs either way).
Ref sorted_and_converted(Borrowed settings) {
  std::vector<Setting> items;
  items.reserve(static_cast<size_t>(PyDict_GET_SIZE(settings.get())));
  std::vector<Utf8> wide_texts;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(settings.get(), &pos, &key, &value);) {
    if (!PyUnicode_CheckExact(key) || (PyFloat_Check(value) && !PyFloat_CheckExact(value))) return Ref();
    string_view text;
    if (PyUnicode_IS_ASCII(key)) {
      text = string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key)),
                         static_cast<size_t>(PyUnicode_GET_LENGTH(key)));
    } else {
      text = wide_texts.emplace_back(key).view();
    }
    items.push_back({text, key, value});
  }
  auto by_text = [](const Setting& a, const Setting& b) { return a.text < b.text; };
  if (!std::is_sorted(items.begin(), items.end(), by_text)) std::sort(items.begin(), items.end(), by_text);
  Ref result = vl::check(PyDict_New());
  for (const Setting& item : items) {
    Ref product;
    if (PyFloat_Check(item.value)) {
      const double d = PyFloat_AS_DOUBLE(item.value);
      if (1e-10 < d && d < 1e-2) product = vl::check(PyFloat_FromDouble(d * 1e6));
    }
    vl::check(PyDict_SetItem(result.get(), item.key, product ? product.get() : item.value));
  }
  return result;
}

// The body of `_patch_settings`: keys mapped, then lengths converted.
Ref patched(Context& context, Borrowed settings, Borrowed keymap) {
  Ref map = context.bindings[Name::map_settings_keys];
  if (PyDict_CheckExact(settings.get()) && PyDict_GET_SIZE(keymap.get()) == 0 && vl::is_module_function<map_def>(map) &&
      vl::is_module_function<convert_def>(context.bindings[Name::convert_um]) &&
      vl::is_module_function<probably_def>(context.bindings[Name::is_probably_um])) {
    if (Ref result = sorted_and_converted(settings)) return result;
  }
  Ref mapped = vl::is_module_function<map_def>(map) ? mapped_keys(settings, keymap)
                                                    : call_foreign(map, {settings, keymap});
  Ref convert = context.bindings[Name::convert_um];
  if (!vl::is_module_function<convert_def>(convert)) return call_foreign(convert, {mapped});
  check_argument("settings", mapped, Type::Dict);
  return converted(context, mapped);
}

}  // namespace

Ref patch_settings(Context& context, Borrowed settings, Borrowed keymap) {
  Ref function = context.bindings[Name::patch_settings];
  if (!vl::is_module_function<patch_def>(function)) return call_foreign(function, {settings, keymap});
  check_argument("settings", settings, Type::Dict);
  check_argument("settings_keymap", keymap, Type::Dict);
  return patched(context, settings, keymap);
}

void add_map_settings_keys(PyObject* module) { vl::add_function<map_def>(module); }
void add_convert_um(PyObject* module) { vl::add_function<convert_def>(module); }
void add_is_probably_um(PyObject* module) { vl::add_function<probably_def>(module); }
void add_patch_settings(PyObject* module) { vl::add_function<patch_def>(module); }

}  // namespace netreader
