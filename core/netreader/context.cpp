// Bindings read through a dict watcher, and the cache of repeated texts.
#include "netreader/context.hpp"

#include "netreader/text.hpp"

#include <algorithm>
#include <cstring>

namespace netreader {

namespace {

// Without a watcher nothing read is kept: each use reads afresh.
bool watching = false;

int on_module_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++bindings_version;
  return 0;
}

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
    uint64_t chunk = 0;
    std::memcpy(&chunk, text.data() + i, std::min<size_t>(8, text.size() - i));
    high |= chunk;
    h = (h ^ chunk) * kMultiplier;
    h ^= h >> 29;
  }
  hash = h;
  return (high & 0x8080808080808080ull) == 0;
}

bool holds(PyObject* str, std::string_view text) {
  return static_cast<size_t>(PyUnicode_GET_LENGTH(str)) == text.size() &&
         (text.empty() || std::memcmp(PyUnicode_1BYTE_DATA(str), text.data(), text.size()) == 0);
}

}  // namespace

void watch_bindings(PyObject* module) {
  const int watcher = PyDict_AddWatcher(on_module_dict_change);
  if (watcher < 0) {
    // Every watcher slot is taken: each use then reads its binding afresh.
    PyErr_Clear();
    return;
  }
  vl::check(PyDict_Watch(watcher, vl::check_borrowed(PyModule_GetDict(module))));
  watching = true;
}

vl::Ref Bindings::read(Name name) {
  if (!watching) return vl::global(module_, name_of(name));
  if (version_ != bindings_version) {
    for (vl::Ref& binding : read_) binding = vl::Ref();
    version_ = bindings_version;
  }
  vl::Ref& binding = read_[static_cast<size_t>(name)];
  binding = vl::global(module_, name_of(name));
  return binding;
}

TextCache::~TextCache() {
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
