// What one call of the reader carries along: the module's bindings as that
// call reads them, and the texts it has already made into str objects; and
// the one way the reader knows a value it read before is still what a fresh
// read would give.
//
// The interpreter reports every change to a dict that a dict watcher watches
// and to a class that a type watcher watches. The reader watches the module's
// dict, the dict of the `re` module it imported, every dict a cached value is
// derived from (settings of open subcircuits, instances being renamed), and
// its own two record classes; each report moves `watch_epoch` on. A value
// derived while the epoch had some number is used again only while it still
// has it. Without a watcher slot nothing is kept: every use reads afresh.
#pragma once

#include "common/module.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace netreader {

// Moves on at every change the watchers report.
inline uint64_t watch_epoch = 1;
// Whether the dict watcher slot was had.
inline bool watching_dicts = false;

// Takes the watcher slots and watches the module's dict and the `re` module's
// dict. Call once, before the record classes are made.
void start_watching(PyObject* module);
// Whether a value derived at `epoch` may be used again (never without a slot).
inline bool still_valid(uint64_t epoch) { return watching_dicts && epoch == watch_epoch; }
// Watches a dict that a cached value is derived from; nothing without a slot.
void watch_dict(PyObject* dict);

// The two record classes of the intermediate representation.
enum class Record { Subckt, Conn };

// The module's own record classes, as made. The class is held so that no
// other class can take its address; the copy of its namespace tells whether
// a class that reported a change has been changed back (a test undoing its
// change); the code of its __init__ is compared at each use, since replacing
// a function's code changes no class. `changed` is set by the type watcher,
// and stays set without one, and for good once the class cannot get a
// version tag: the interpreter reports a class's changes only while it has
// one, and gives each class a limited number of them.
struct OwnClass {
  PyObject* cls = nullptr;
  PyObject* namespace_copy = nullptr;
  PyObject* init = nullptr;
  PyObject* init_code = nullptr;
  bool changed = true;
  bool unwatchable = false;
};
inline std::array<OwnClass, 2> own_classes;

// Remembers the module's own record class and watches it for changes.
void adopt_record_class(Record which, PyObject* cls);
// Whether a class that reported a change holds again what it was made with.
bool changed_back(OwnClass& own);
// Whether the module's own class is still unchanged (whatever is bound now):
// then calling it runs object's __new__ and our generated __init__, which
// assigns the fields in order through the generic setattr, and reading a
// field of its instance reads what was assigned.
inline bool record_class_unchanged(Record which) {
  OwnClass& own = own_classes[static_cast<size_t>(which)];
  if (own.changed && !changed_back(own)) return false;
  return PyFunction_GET_CODE(own.init) == own.init_code;
}
// Whether `cls` is exactly the module's own record class, unchanged.
inline bool own_record_class(Record which, PyObject* cls) {
  return cls == own_classes[static_cast<size_t>(which)].cls && record_class_unchanged(which);
}
// The module's own class, for records kept as their fields.
inline PyObject* own_class(Record which) { return own_classes[static_cast<size_t>(which)].cls; }

// The module-level names the reader's functions call or read.
enum class Name {
  split_comments, chain, split_words, filter_empty, handle_sources, get_ir_ports, get_ir_settings,
  get_parent_id, parse_value, eval, Subckt, Conn, ast, re, ParseWarning, get_ports, get_port, patch_settings,
  map_settings_keys, convert_um, is_probably_um, parse_location_comment, netlist_from_subckt,
  recursive_netlist_from_ir, count
};

// The module's bindings, each read from the module's dict at its use; a
// binding read before is used again only while no watched dict or class has
// changed since, so a caller's replacement is seen at the very next use.
class Bindings {
 public:
  explicit Bindings(PyObject* module) : module_(module) {}
  PyObject* module() const { return module_; }
  vl::Ref operator[](Name name) {
    const vl::Ref& known = read_[static_cast<size_t>(name)];
    if (known && still_valid(epoch_)) return known;
    return read(name);
  }
  // Whether `re.sub` as the module reaches it is the interpreter's own.
  bool own_re_sub() { return still_valid(re_sub_epoch_) ? own_re_sub_ : read_re_sub(); }
  // Visits the bindings read, for the traverse of an object that keeps them.
  int traverse(const vl::Visit& visit) const { return visit(read_); }

 private:
  vl::Ref read(Name name);
  bool read_re_sub();
  PyObject* module_;
  uint64_t epoch_ = 0;
  std::array<vl::Ref, static_cast<size_t>(Name::count)> read_{};
  uint64_t re_sub_epoch_ = 0;
  bool own_re_sub_ = false;
};

// `warnings.warn(message, ParseWarning, stacklevel=2)` through the module's
// bindings; the interpreter's own `warn` blames the direct Python caller.
void warn(Bindings& bindings, vl::Borrowed message);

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

// One call's context.
struct Context {
  explicit Context(PyObject* module) : bindings(module) {}
  PyObject* module() const { return bindings.module(); }
  Bindings bindings;
  TextCache texts;
};

}  // namespace netreader
