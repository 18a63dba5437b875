// Module `netreader`: the SPICE-like netlist reader.
//
//   module.cpp     module body: imports, lazy bindings, classes, binding order
//   reader.cpp     parse_oc_spice and the file/buffer reader
//   tokenizer.cpp  the line pipeline (lazy stages), comment and word splitting
//   ir_builder.cpp intermediate records from lines, controlled sources
//   values.cpp     parameter values, literal evaluation, placement comments
//   settings.cpp   settings key mapping and metre to micrometre conversion
//   ports.cpp      port names of components and of subcircuit instances
//   assembly.cpp   netlists of subcircuits and their normalisation
#pragma once

#include "common/errors.hpp"
#include "common/module.hpp"

#include <string>
#include <utility>
#include <vector>

namespace netreader {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// ---------------------------------------------------------------------------
// Text helpers over code points; whitespace is the interpreter's own class
// (str.strip() and the \s of its regular expressions).

using Text = std::u32string;

Text to_text(PyObject* str);
Ref from_text(const Text& text);
inline bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }
Text strip(const Text& text);
bool starts_with(const Text& text, const Text& prefix);
inline Text T(const char* ascii) { return Text(ascii, ascii + std::char_traits<char>::length(ascii)); }

// ---------------------------------------------------------------------------
// Shared checks and calls.

// Exact-type check of an argument; a subclass is refused with a note saying so.
void check_exact(const char* name, PyObject* value, PyTypeObject* type, bool none_ok);
// callable(*args, **kwargs) with a tuple and a dict (or nullptr).
Ref call_with(PyObject* callable, PyObject* args, PyObject* kwargs);
// Unpacks an iterable into exactly `n` items, with the interpreter's messages.
std::vector<Ref> unpack(PyObject* iterable, size_t n);
// ValueError "too many values to unpack (expected n)" / "need more than k value(s) to unpack".
[[noreturn]] void raise_too_many(size_t expected);
[[noreturn]] void raise_need_more(size_t got);

// ---------------------------------------------------------------------------
// Direct C++ entry points used when the module binding is still our own.

std::pair<Text, Text> split_comments(const Text& line);
std::vector<Text> split_words(const Text& line);  // empty words included
// Non-empty words of a code part, through the module's bindings.
Ref words_of(PyObject* module, PyObject* code);
// (code, comment) of a line, through the module's binding.
std::pair<Ref, Ref> comments_of(PyObject* module, PyObject* line);

// `evaluation` is a dict of evaluation values.
Ref parse_value(PyObject* module, PyObject* value, PyObject* evaluation);
Ref eval_value(PyObject* module, PyObject* text, PyObject* evaluation);
Ref ir_settings(PyObject* module, PyObject* words, PyObject* evaluation);
// Through the module's bindings: direct when unchanged, else by keywords.
Ref call_parse_value(PyObject* module, PyObject* value, PyObject* evaluation);
Ref call_ir_settings(PyObject* module, PyObject* words, PyObject* evaluation);

// Calls the module-level function `name` with positional arguments.
Ref call_global(PyObject* module, const char* name, std::initializer_list<PyObject*> args);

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

// The lazy stage iterator type.
void init_stage_type();

}  // namespace netreader
