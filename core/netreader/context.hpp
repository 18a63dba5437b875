// What one call of the reader carries along: the module's bindings as that
// call reads them, and the texts it has already made into str objects.
#pragma once

#include "common/module.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace netreader {

// The module-level names the reader's functions call or read.
enum class Name {
  split_comments, chain, split_words, filter_empty, handle_sources, get_ir_ports, get_ir_settings,
  get_parent_id, parse_value, eval, Subckt, Conn, ast, ParseWarning, get_ports, get_port, patch_settings,
  map_settings_keys, convert_um, is_probably_um, parse_location_comment, netlist_from_subckt,
  recursive_netlist_from_ir, count
};

// Watches the module's dict, so that bindings read once stay usable until it changes.
void watch_bindings(PyObject* module);
// Changes of the module's dict seen so far (a count; no reference is held).
inline uint64_t bindings_version = 1;

// The module's bindings, each read from the module's dict at its use; a
// binding read before is used again only while the dict has not changed
// since (a dict watcher counts the changes), so a caller's replacement is
// seen at the very next use, as with a fresh look-up.
class Bindings {
 public:
  explicit Bindings(PyObject* module) : module_(module) {}
  PyObject* module() const { return module_; }
  vl::Ref operator[](Name name) {
    const vl::Ref& known = read_[static_cast<size_t>(name)];
    if (known && version_ == bindings_version) return known;
    return read(name);
  }

 private:
  vl::Ref read(Name name);
  PyObject* module_;
  uint64_t version_ = 0;
  std::array<vl::Ref, static_cast<size_t>(Name::count)> read_{};
};

// Short ASCII texts that repeat within one parse (nets, components, keys,
// names looked up), made into one str each: equal texts share it, and its
// hash is computed once.
class TextCache {
 public:
  TextCache() = default;
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;
  ~TextCache();
  vl::Ref get(std::string_view text);

 private:
  struct Entry {
    uint64_t hash;
    PyObject* text;  // owned
  };
  void grow();
  std::vector<Entry> table_;
  size_t count_ = 0;
};

// Whether a record class bound in the module constructs as our own, as
// last found for that class in that state.
struct KnownClass {
  vl::Ref cls;
  unsigned int tag = 0;
  vl::Ref init;  // our own __init__, when the class runs it
  vl::Ref code;  // the code it was made with
};

// One call's context.
struct Context {
  explicit Context(PyObject* module) : bindings(module) {}
  PyObject* module() const { return bindings.module(); }
  Bindings bindings;
  TextCache texts;
  std::array<KnownClass, 2> record_classes;
};

}  // namespace netreader
