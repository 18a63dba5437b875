// Watchers, bindings read through them, and the cache of repeated texts.
#include "netreader/context.hpp"

#include "netreader/text.hpp"

#include <algorithm>
#include <cstring>

namespace netreader {

namespace {

// Watcher slots, -1 when none could be had.
int dict_watcher = -1;
int type_watcher = -1;

// The `re` and `warnings` modules' own `sub` and `warn`, held to recognise
// them (they are read through the module's bindings at each use).
PyObject* re_module = nullptr;
PyObject* re_sub = nullptr;
PyObject* warnings_warn = nullptr;

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++watch_epoch;
  return 0;
}

int on_class_change(PyTypeObject* type) {
  for (OwnClass& own : own_classes) {
    if (own.cls == reinterpret_cast<PyObject*>(type)) own.changed = true;
  }
  ++watch_epoch;
  return 0;
}

OwnClass& own_of(Record which) { return own_classes[static_cast<size_t>(which)]; }

PyObject* name_of(Name name) {
  switch (name) {
    case Name::split_comments: return VL_ID("_split_comments");
    case Name::chain: return VL_ID("_chain");
    case Name::split_words: return VL_ID("_split_words");
    case Name::filter_empty: return VL_ID("_filter_empty");
    case Name::handle_sources: return VL_ID("_handle_sources");
    case Name::get_ir_ports: return VL_ID("_get_ir_ports");
    case Name::get_ir_settings: return VL_ID("_get_ir_settings");
    case Name::get_parent_id: return VL_ID("_get_parent_id");
    case Name::parse_value: return VL_ID("_parse_value");
    case Name::eval: return VL_ID("_eval");
    case Name::Subckt: return VL_ID("Subckt");
    case Name::Conn: return VL_ID("Conn");
    case Name::ast: return VL_ID("ast");
    case Name::re: return VL_ID("re");
    case Name::ParseWarning: return VL_ID("ParseWarning");
    case Name::get_ports: return VL_ID("_get_ports");
    case Name::get_port: return VL_ID("_get_port");
    case Name::patch_settings: return VL_ID("_patch_settings");
    case Name::map_settings_keys: return VL_ID("_map_settings_keys");
    case Name::convert_um: return VL_ID("_convert_um");
    case Name::is_probably_um: return VL_ID("_is_probably_um");
    case Name::parse_location_comment: return VL_ID("_parse_location_comment");
    case Name::netlist_from_subckt: return VL_ID("_netlist_from_subckt");
    case Name::recursive_netlist_from_ir: return VL_ID("_recursive_netlist_from_ir");
    case Name::count: break;
  }
  return nullptr;
}

constexpr size_t kLongestCached = 32;

// A hash of a short text, eight bytes at a time, with whether it is ASCII.
bool hash_ascii(std::string_view text, uint64_t& hash) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t h = text.size() * kMultiplier;
  uint64_t high = 0;
  for (size_t i = 0; i < text.size(); i += 8) {
    const uint64_t chunk = bytes8::load(text, i);
    high |= chunk;
    h = (h ^ chunk) * kMultiplier;
    h ^= h >> 29;
  }
  hash = h;
  return (high & bytes8::kHigh) == 0;
}

bool holds(PyObject* str, std::string_view text) {
  return static_cast<size_t>(PyUnicode_GET_LENGTH(str)) == text.size() &&
         (text.empty() || std::memcmp(PyUnicode_1BYTE_DATA(str), text.data(), text.size()) == 0);
}

// Watches the class, which then counts as unchanged, if it has a version tag
// or can get one: without one no change would be reported. A class that
// cannot get one counts as changed for good.
void watch(OwnClass& own) {
  vl::check(PyType_Watch(type_watcher, own.cls));
  if (PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject*>(own.cls)) == 0) {
    own.unwatchable = true;
    return;
  }
  own.changed = false;
}

}  // namespace

// A class that reported a change is watched afresh once it holds again what
// it was made with (a report comes once per change until it is looked up).
bool changed_back(OwnClass& own) {
  if (type_watcher < 0 || own.unwatchable) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(own.cls);
  if (type->tp_base != &PyBaseObject_Type || PyTuple_GET_SIZE(type->tp_mro) != 2) return false;
  vl::Ref now = vl::Ref::steal(PyType_GetDict(type));
  if (PyDict_GET_SIZE(now.get()) != PyDict_GET_SIZE(own.namespace_copy)) return false;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(own.namespace_copy, &pos, &key, &value);) {
    vl::Ref name = vl::Ref::borrow(key);
    vl::Ref made_with = vl::Ref::borrow(value);
    if (!vl::dict_get(now, name).is(made_with.get())) return false;
  }
  watch(own);
  return !own.changed;
}

void start_watching(PyObject* module) {
  re_module = vl::global(module, VL_ID("re")).release();
  re_sub = vl::getattr(re_module, VL_ID("sub")).release();
  warnings_warn = vl::getattr(vl::global(module, VL_ID("warnings")), VL_ID("warn")).release();
  // Without a slot every use reads afresh: the watchers are an economy only.
  dict_watcher = PyDict_AddWatcher(on_dict_change);
  if (dict_watcher < 0) PyErr_Clear();
  watching_dicts = dict_watcher >= 0;
  type_watcher = PyType_AddWatcher(on_class_change);
  if (type_watcher < 0) PyErr_Clear();
  watch_dict(vl::check_borrowed(PyModule_GetDict(module)));
  watch_dict(vl::check_borrowed(PyModule_GetDict(re_module)));
}

void watch_dict(PyObject* dict) {
  if (dict_watcher >= 0) vl::check(PyDict_Watch(dict_watcher, dict));
}

void adopt_record_class(Record which, PyObject* cls) {
  OwnClass& own = own_of(which);
  own.cls = Py_NewRef(cls);
  vl::Ref now = vl::Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
  own.namespace_copy = vl::check(PyDict_Copy(now.get())).release();
  vl::Ref init = vl::dict_get(own.namespace_copy, VL_ID("__init__"));
  if (!init || !PyFunction_Check(init.get())) vl::raise(PyExc_TypeError, "a record class needs its own __init__");
  own.init = init.release();
  own.init_code = Py_NewRef(PyFunction_GET_CODE(own.init));
  if (type_watcher < 0) return;  // without a watcher it counts as changed, always
  watch(own);
}

vl::Ref Bindings::read(Name name) {
  if (!still_valid(epoch_)) {
    for (vl::Ref& binding : read_) binding = vl::Ref();
    epoch_ = watch_epoch;
  }
  vl::Ref& binding = read_[static_cast<size_t>(name)];
  binding = vl::global(module_, name_of(name));
  return binding;
}

bool Bindings::read_re_sub() {
  vl::Ref re = (*this)[Name::re];
  own_re_sub_ = re.is(re_module) && vl::getattr(re, VL_ID("sub")).is(re_sub);
  re_sub_epoch_ = watch_epoch;
  return own_re_sub_;
}

void warn(Bindings& bindings, vl::Borrowed message) {
  vl::Ref warn = vl::getattr(vl::global(bindings.module(), VL_ID("warnings")), VL_ID("warn"));
  vl::Ref category = bindings[Name::ParseWarning];
  if (warn.is(warnings_warn)) {
    // From C, stack level 1 is the Python frame that called into the reader.
    vl::Ref level = vl::check(PyLong_FromLong(1));
    vl::call(warn, {message, category, level});
    return;
  }
  vl::Ref level = vl::check(PyLong_FromLong(2));
  vl::call_kw(warn, {message, category}, {{"stacklevel", level}});
}

TextCache::~TextCache() {
  if (vl::lost_to_exit()) return;
  for (const Entry& entry : table_) Py_XDECREF(entry.text);
}

vl::Ref TextCache::get(std::string_view text) {
  uint64_t hash = 0;
  if (text.size() > kLongestCached || !hash_ascii(text, hash)) return str_of(text);
  if (table_.empty()) table_.resize(64);
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  for (; table_[i].text != nullptr; i = (i + 1) & mask) {
    if (table_[i].hash == hash && holds(table_[i].text, text)) return vl::Ref::borrow(table_[i].text);
  }
  PyObject* made = vl::check_borrowed(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
  if (!text.empty()) std::memcpy(PyUnicode_1BYTE_DATA(made), text.data(), text.size());
  table_[i] = {hash, made};
  if (++count_ * 2 > table_.size()) grow();
  return vl::Ref::borrow(made);
}

void TextCache::grow() {
  std::vector<Entry> old(table_.size() * 2);
  old.swap(table_);
  const size_t mask = table_.size() - 1;
  for (const Entry& entry : old) {
    if (entry.text == nullptr) continue;
    size_t i = entry.hash & mask;
    while (table_[i].text != nullptr) i = (i + 1) & mask;
    table_[i] = entry;
  }
}

}  // namespace netreader
