// Declared parameters and the one argument parser every entry point uses.
//
// A function declares its parameters once, as a table of `Param`; the same
// table drives argument parsing, the exact type checks, the error texts
// (worded like the interpreter's own) and the signature that `inspect` shows.
#pragma once

#include "common/objects.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vl {

enum class Kind : std::uint8_t { PositionalOnly, Positional, KeywordOnly, VarArgs, VarKeywords };

// Built-in types a parameter can be declared with. The check is exact: a
// subclass is refused, as the project's typed parameters require.
enum class Type : std::uint8_t { Any, Str, Dict, List, Tuple, Int, Float, Bool, Bytes };

struct Param {
  const char* name;
  Kind kind = Kind::Positional;
  Type type = Type::Any;
  bool none_ok = false;
  // nullptr: required. Otherwise a literal: None, True, False, an integer, a
  // float, a quoted text, or () -- both the default's value and its text.
  const char* default_text = nullptr;
  // nullptr: not annotated. Otherwise the annotation as a text, the way
  // postponed evaluation keeps it ("str", "dict[str, Any] | None").
  const char* annotation = nullptr;
};

// The annotations of a parameter table and a result, in definition order
// with "return" last: {name: text}, as a function's `__annotations__` holds
// them. `returns` is the result's annotation, or nullptr.
bool declares_annotations(std::span<const Param> params, const char* returns);
Ref declared_annotations(std::span<const Param> params, const char* returns);

const char* type_label(Type type);
bool has_type(PyObject* value, Type type);

// TypeError "Argument '<name>' has incorrect type (expected <type>, got <type>)".
[[noreturn]] void raise_argument_type(const char* name, const char* expected, PyObject* value);
// TypeError "Expected <type>, got <type>" for a declared result that does not hold.
[[noreturn]] void raise_result_type(const char* expected, PyObject* value);
[[noreturn]] inline void raise_result_type(const char* expected, Borrowed value) {
  raise_result_type(expected, value.get());
}
// Checks a value against a declared type, raising as above; a refused
// instance of a subclass gets a note saying that subclasses are refused.
void check_argument(const char* name, PyObject* value, Type type, bool none_ok);
void check_exact_type(const char* name, PyObject* value, PyTypeObject* type, bool none_ok);
// Makes this module's refusals of subclasses carry the note "Subclasses of
// built-in types are refused; pass an exact <type>." (off by default).
void note_refused_subclasses();

// Evaluates one of the default literals above.
Ref default_value(const char* text);

// A parameter list made ready for parsing: interned names and default objects.
class Signature {
 public:
  Signature(const char* display_name, std::span<const Param> params);

  const char* display_name() const { return display_name_; }
  std::span<const Param> params() const { return params_; }
  size_t slot_count() const { return slots_; }
  // "(a, /, b=1, *args, c, **kwargs)", with an optional bound first name.
  std::string text(const char* bound_first = nullptr) const;
  // Parameter i's interned name.
  PyObject* name(size_t i) const { return names_[i].get(); }
  // Parameter i's default as introspection shows it (see set_default), or
  // nullptr when the parameter is required.
  PyObject* shown_default(size_t i) const { return shown_[i] ? shown_[i].get() : defaults_[i].get(); }
  // Replaces the default of the parameter `name`, which must have one, as
  // assigning a Python function's `__defaults__` does: a call that leaves it
  // out gets `value`. The signature shows `shown` instead when it is given
  // (a default that must not be displayed, such as a secret).
  void set_default(const char* name, PyObject* value, PyObject* shown = nullptr);

 private:
  friend class Args;
  const char* display_name_;
  std::span<const Param> params_;
  std::vector<Ref> names_;     // interned, one per param
  std::vector<Ref> defaults_;  // one per param; empty Ref when required
  std::vector<Ref> shown_;     // one per param; empty Ref: the default itself
  size_t slots_ = 0;           // params other than *args / **kwargs
  size_t positional_ = 0;      // positional-only + positional
  size_t required_positional_ = 0;
  int varargs_ = -1;
  int varkw_ = -1;
};

// The parsed arguments of one call. Values are borrowed from the call's own
// arguments or from the signature's defaults, both of which outlive the call.
class Args {
 public:
  static constexpr size_t kMaxSlots = 16;

  Args(const Signature& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames);
  PyObject* operator[](size_t i) const { return values_[i]; }
  // Whether the caller passed slot i (rather than its default).
  bool given(size_t i) const { return given_[i]; }
  // The extra positional arguments as a tuple, and extra keywords as a dict.
  PyObject* varargs() const { return varargs_.get(); }
  PyObject* varkw() const { return varkw_.get(); }

 private:
  [[noreturn]] void raise_too_many(const Signature& sig, size_t nargs) const;
  [[noreturn]] void raise_missing(const Signature& sig, bool keyword_only) const;

  PyObject* values_[kMaxSlots] = {};
  bool given_[kMaxSlots] = {};
  Ref varargs_;
  Ref varkw_;
};

}  // namespace vl
