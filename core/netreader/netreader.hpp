// Module `netreader`: the SPICE-like netlist reader.
//
//   module.cpp     module body: imports, lazy bindings, classes, binding order
//   context.cpp    bindings read through the interpreter's watchers, warnings, texts
//   text.cpp       UTF-8 views with the interpreter's whitespace, lines, float()
//   reader.cpp     parse_oc_spice and the file/buffer reader
//   tokenizer.cpp  the line pipeline (lazy stages), comment and word splitting
//   ir_builder.cpp intermediate records from lines, controlled sources
//   values.cpp     parameter values, literal evaluation, placement comments
//   records.cpp    the making of records, and the IR mapping
//   settings.cpp   settings key mapping and metre to micrometre conversion
//   ports.cpp      port names of components and of subcircuit instances
//   assembly.cpp   netlists of subcircuits and their normalisation
//
// Every module-level binding is read from the module at each use, at the
// point where a plain Python reader would read it (a callee before its
// arguments). While a helper is still the module's own function its C++
// runs directly, on C++ views of the text where it can (the fast route); a
// helper a caller replaced is called through Python with Python objects
// (the general route). A step is written once where both routes can share
// it. What stays twice, and why:
//   - The words of a line (`_handle_sources`, `_get_ir_ports`,
//     `_get_ir_settings`): views of the line, and a list of any objects, since
//     a replaced helper may hand over anything and each object must then be
//     asked as Python would ask it.
//   - The line pipeline: the five lazy stages over any objects, and one stage
//     doing all five in one pass over the text's bytes; they share the rule
//     of joining continuations.
//   - Port renaming: a table of the subcircuit instances while the netlist is
//     plain dicts of texts (kept valid by watchers), and look-ups through each
//     mapping's own `get` otherwise.
//   - A location comment: views, and the methods of whatever a replaced
//     `re.sub` returned.
//   - Records: made directly while the class is our own and unchanged (a Conn
//     kept as its fields until anything could see it), called otherwise.
#pragma once

#include "common/module.hpp"
#include "common/statements.hpp"
#include "netreader/context.hpp"
#include "netreader/text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace netreader {

using vl::Args;
using vl::Borrowed;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// ---------------------------------------------------------------------------
// Shared checks and calls.

// Exact-type check of an argument; a subclass is refused with a note saying so.
void check_exact(const char* name, Borrowed value, PyTypeObject* type, bool none_ok);
// The check a helper's typed parameter makes, for a value the reader hands
// that helper's C++ directly.
inline void check_argument(const char* name, Borrowed value, Type type) {
  vl::check_argument(name, value.get(), type, false);
}
// callable(*args, **kwargs) with a tuple and a dict (or nullptr).
Ref call_with(Borrowed callable, Borrowed args, Borrowed kwargs);
// Unpacks an iterable into exactly `n` items, with the interpreter's messages.
std::vector<Ref> unpack(Borrowed iterable, size_t n);
// ValueError "too many values to unpack (expected n)" / "need more than k value(s) to unpack".
[[noreturn]] void raise_too_many(size_t expected);
[[noreturn]] void raise_need_more(size_t got);
// Raises the module's ParseError with `message`.
[[noreturn]] void raise_parse_error(PyObject* module, Borrowed message);

// list[i], held: code that runs while it is used may change the list. An
// index past the end raises IndexError.
inline Ref list_item(Borrowed list, Py_ssize_t i) { return vl::check(PyList_GetItemRef(list.get(), i)); }

// Calls the module-level function `name` with positional arguments.
Ref call_global(PyObject* module, const char* name, std::initializer_list<Borrowed> args);
// `function(*args, **kwargs)`, for a binding that is not the module's own.
Ref call_binding(Borrowed function, std::initializer_list<Borrowed> args, Borrowed kwargs = nullptr);

// ---------------------------------------------------------------------------
// Line pipeline and words (tokenizer.cpp).

enum class WordState { Char, String, Eval };
// End of the word of `line` that starts at `begin` (a space in state Char ends it).
size_t word_end(string_view line, size_t begin, WordState& state);
// The non-empty words of a code part.
void nonempty_words(string_view code, std::vector<string_view>& words);
// (code part, comment), or nothing when the line has no comment marker.
std::optional<std::pair<string_view, string_view>> split_comments(string_view line);

// `_iter_relevant_lines(content)` of a str, through the module's stages.
Ref relevant_lines(PyObject* module, Borrowed content);
// Whether `lines` is the one-pass stage of the module's own pipeline.
bool is_relevant_stage(PyObject* lines);
// A line of that stage: its text, or the object it is once a caller replaced
// the module's `re.sub`.
struct RelevantLine {
  string_view text;
  Ref object;
};
// Its next line, its text copied into `into`; nothing at its end.
std::optional<RelevantLine> next_relevant_line(PyObject* lines, std::string& into);

bool own_split_comments(Borrowed function);
bool own_word_split(Borrowed chain_fn, Borrowed words_fn, Borrowed filter_fn);

// ---------------------------------------------------------------------------
// Values (values.cpp). `evaluation` is a dict of evaluation values.

Ref parse_value(Context& context, Borrowed value, Borrowed evaluation);
Ref parse_value_text(Context& context, string_view value, Borrowed evaluation);
Ref eval_value(Context& context, Borrowed text, Borrowed evaluation);
Ref ir_settings(Context& context, Borrowed words, Borrowed evaluation);
Ref ir_settings_of(Context& context, std::span<const string_view> words, Borrowed evaluation);
// Through the module's bindings: direct when unchanged, else by keywords.
Ref call_parse_value(Context& context, Borrowed value, Borrowed evaluation);
bool own_ir_settings(Borrowed function);
bool own_location_comment(Borrowed function);
Ref location_placement(Context& context, Borrowed comment);

// ---------------------------------------------------------------------------
// Records and the IR mapping (records.cpp).

// A record of class `cls` (read by the caller where the reader reads it),
// made with `fields` as keywords: directly while `cls` is our own class.
Ref make_record(Record which, Borrowed cls, std::initializer_list<Borrowed> fields);

// The fields of a Conn record of our own, unchanged class. Making the record
// has no effect anyone can see, so it is made only when something outside
// the reader may see it, or when its class has changed since.
struct ConnFields {
  Ref id, name, component, ports, settings, parent_id;
};

// The IR mapping of one parse (line id -> record), with Conn records of our
// own class kept as their fields until the mapping itself is asked for.
class Ir {
 public:
  explicit Ir(Ref comments) : comments_(std::move(comments)) {}
  // An IR handed in as a mapping.
  static Ir of_mapping(Borrowed mapping);
  PyObject* comments() const { return comments_.get(); }

  // ir[id] = record, and ir[fields.id] = the record of the fields.
  void add(Borrowed id, Ref record);
  void add(ConnFields fields);

  // The mapping, every record made; from then on it is the IR.
  PyObject* mapping();
  bool made() const { return static_cast<bool>(mapping_); }

  // An entry: a record, or the position of one kept as its fields.
  struct Item {
    static constexpr size_t kNone = SIZE_MAX;
    Ref record;
    size_t kept = kNone;
  };
  // The entries in the mapping's order, while it is not made.
  size_t size() const { return entries_.size(); }
  Item at(size_t i) const;
  // ir[id].
  Item child(Borrowed id);
  // The record of an entry, made if it was kept.
  Ref record(Item& item);
  // A field of an entry, as reading the record's attribute `name` gives it:
  // a kept field reads as the record would while its class is unchanged.
  Ref field(Item& item, Ref ConnFields::*member, PyObject* name) {
    if (item.kept != Item::kNone && entries_[item.kept].fields && record_class_unchanged(Record::Conn)) {
      return (*entries_[item.kept].fields).*member;
    }
    return vl::getattr(record(item), name);
  }

 private:
  struct Entry {
    Ref id;
    Ref record;
    std::optional<ConnFields> fields;
  };
  // The entry under `id`, a new one at the end if none; null once the mapping is made.
  Entry* entry_for(Borrowed id);
  void make_kept();
  // Position of each id's entry, plus one (0: none); line ids are small and dense.
  size_t* position(PyObject* id);
  std::vector<Entry> entries_;
  std::vector<size_t> positions_;
  Ref mapping_;
  Ref comments_;
};

// ---------------------------------------------------------------------------
// Settings and ports (settings.cpp, ports.cpp).

// `_patch_settings(settings, keymap)` through the module's bindings.
Ref patch_settings(Context& context, Borrowed settings, Borrowed keymap);
// f"{instance},{port}": "instance,port" of two texts.
Ref reference_of_any(Borrowed instance, Borrowed port);
inline Ref reference_of(Borrowed instance, Borrowed port) {
  PyObject* a = instance.get();
  PyObject* b = port.get();
  if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b) || !PyUnicode_IS_ASCII(a) || !PyUnicode_IS_ASCII(b)) {
    return reference_of_any(instance, port);
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  const Py_ssize_t m = PyUnicode_GET_LENGTH(b);
  Ref joined = vl::check(PyUnicode_New(n + 1 + m, 127));
  Py_UCS1* out = PyUnicode_1BYTE_DATA(joined.get());
  std::memcpy(out, PyUnicode_1BYTE_DATA(a), static_cast<size_t>(n));
  out[n] = ',';
  std::memcpy(out + n + 1, PyUnicode_1BYTE_DATA(b), static_cast<size_t>(m));
  return joined;
}
// `_get_port(ports, i)` through the module's bindings.
Ref port_name(Context& context, Borrowed ports, Py_ssize_t i);

// ---------------------------------------------------------------------------
// Adders, one per module-level function, called in binding order.

void add_parse_oc_spice(PyObject* module);
void add_recursive_netlist_from_ir(PyObject* module);
void add_netlist_from_subckt(PyObject* module);
void add_parse_oc_spice_into_ir(PyObject* module);
void add_split_comments(PyObject* module);
void add_split_words(PyObject* module);
void add_parse_into_ir(PyObject* module);
void add_handle_sources(PyObject* module);
void add_parse_value(PyObject* module);
void add_eval(PyObject* module);
void add_chain(PyObject* module);
void add_strip_lines(PyObject* module);
void add_join_continuations(PyObject* module);
void add_standardize_spaces(PyObject* module);
void add_filter_empty(PyObject* module);
void add_get_parent_id(PyObject* module);
void add_get_ir_ports(PyObject* module);
void add_get_ir_settings(PyObject* module);
void add_get_ports_from_model(PyObject* module);
void add_get_ports_from_component(PyObject* module);
void add_get_ports(PyObject* module);
void add_sort_ports(PyObject* module);
void add_get_port(PyObject* module);
void add_map_settings_keys(PyObject* module);
void add_convert_um(PyObject* module);
void add_is_probably_um(PyObject* module);
void add_patch_settings(PyObject* module);
void add_iter_relevant_lines(PyObject* module);
void add_parse_location_comment(PyObject* module);
void add_patch_ports(PyObject* module);

// Direct entries of the stages for the reader.
bool own_parse_into_ir(Borrowed function);
// With `keep_fields`, Conn records of our own class are kept as fields.
Ir parse_into_ir_direct(Context& context, Borrowed lines, Borrowed component_map, Borrowed kwargs, bool keep_fields);
bool own_relevant_lines(Borrowed function);
bool own_recursive_netlist(Borrowed function);
// `_recursive_netlist_from_ir` of the module's own on an IR the reader kept.
Ref netlists_of(Context& context, Ir& ir, Borrowed keymap);

// The lazy stage iterator type.
void init_stage_type();

}  // namespace netreader
