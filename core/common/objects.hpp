// Small object API over the C API: names, attributes, calls, imports.
// Every helper returns a `Ref` or throws `PyErrSet` (see refs.hpp).
#pragma once

#include "common/refs.hpp"

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vl {

// An interned, immortal-for-our-purposes attribute name. The reference is held
// for the life of the process: names are not module bindings.
#define VL_ID(text)                                                        \
  ([]() -> PyObject* {                                                     \
    static PyObject* const interned_ = [] {                                \
      PyObject* s = PyUnicode_InternFromString(text);                      \
      if (s == nullptr) ::vl::throw_error();                               \
      return s;                                                            \
    }();                                                                   \
    return interned_;                                                      \
  }())

inline const char* type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

inline Ref str(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

inline Ref getattr(PyObject* obj, PyObject* name) { return check(PyObject_GetAttr(obj, name)); }
inline Ref getattr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

// The attribute, or an empty Ref when it is missing (AttributeError only).
inline Ref getattr_optional(PyObject* obj, PyObject* name) {
  PyObject* result = nullptr;
  check(PyObject_GetOptionalAttr(obj, name, &result));
  return Ref::steal(result);
}

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
  check(PyObject_SetAttr(obj, name, value));
}

inline Ref import(const char* name) { return check(PyImport_ImportModule(name)); }

namespace detail {

inline PyObject* pointer_of(PyObject* p) { return p; }
inline PyObject* pointer_of(Borrowed b) { return b.get(); }

// The argument vector of one call: one free slot in front (a bound method's
// callee may put its self there, or the receiver of a method call), then the
// arguments. The system's calls pass a handful; more is a programming error.
class CallStack {
 public:
  static constexpr size_t kMaxArgs = 15;

  template <class List>
  CallStack(PyObject* front, const List& args) {
    if (args.size() > kMaxArgs) raise(PyExc_SystemError, "a call passes %zu arguments, at most 15", args.size());
    items_[0] = front;
    for (const auto& a : args) items_[++count_] = pointer_of(a);
  }
  PyObject* const* with_front() const { return items_; }
  PyObject* const* arguments() const { return items_ + 1; }
  size_t count() const { return count_; }

 private:
  PyObject* items_[kMaxArgs + 1] = {};
  size_t count_ = 0;
};

}  // namespace detail

// callable(*args)
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {}) {
  detail::CallStack stack(nullptr, args);
  return check(PyObject_Vectorcall(callable, stack.arguments(), stack.count() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr));
}

// callable(*args, **{names[i]: kwvalues[i]})
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<const char*, PyObject*>> kwargs);

// obj.name(*args)
inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {}) {
  detail::CallStack stack(obj, args);
  return check(PyObject_VectorcallMethod(name, stack.with_front(), (stack.count() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

inline Ref dict_get(PyObject* dict, PyObject* key) {
  PyObject* result = nullptr;
  check(PyDict_GetItemRef(dict, key, &result));
  return Ref::steal(result);
}

inline bool is_exact_str(PyObject* obj) { return PyUnicode_CheckExact(obj); }

// Two values unpacked as `a, b = value` would: anything but an iterable of
// exactly two values is refused with the interpreter's own errors. Use it for
// the items of mappings the caller gave, which need not be 2-tuples.
std::pair<Ref, Ref> unpack_pair(PyObject* value);

// Recursion that follows caller data (trees, nested containers) counts
// against the interpreter's recursion limit, so data that is too deep or
// cyclic raises RecursionError instead of exhausting the stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw_error();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard() {
    if (!lost_to_exit()) Py_LeaveRecursiveCall();
  }
};

// Around each call of one of this extension's functions. A cycle of calls
// between C functions (a module-level name rebound so that a function ends
// up calling itself) has no Python frame to count it; this counts the calls
// in progress and, once they are nested deeper than any ordinary use nests
// them, asks the interpreter's recursion check at every level, so the cycle
// ends in RecursionError. Below that depth a call pays one increment: the
// count is shared by all threads (the GIL serialises them), which can only
// make the check start earlier.
class CallDepthGuard {
 public:
  explicit CallDepthGuard(const char* where) {
    if (++depth_ <= kUnchecked) return;
    if (Py_EnterRecursiveCall(where) != 0) {
      --depth_;
      throw_error();
    }
    checked_ = true;
  }
  CallDepthGuard(const CallDepthGuard&) = delete;
  CallDepthGuard& operator=(const CallDepthGuard&) = delete;
  ~CallDepthGuard() {
    if (checked_ && !lost_to_exit()) Py_LeaveRecursiveCall();
    --depth_;
  }

 private:
  static constexpr int kUnchecked = 64;
  static inline int depth_ = 0;  // holds no reference; one per extension
  bool checked_ = false;
};

// str(obj)
inline Ref text_of(PyObject* obj) { return check(PyObject_Str(obj)); }

// The texts joined; each part must be a str.
Ref concat(std::initializer_list<PyObject*> parts);

// The value's truth, as `if value:` sees it.
inline bool truthy(PyObject* value) { return check(PyObject_IsTrue(value)) == 1; }

// A new tuple of `n` borrowed items.
inline Ref tuple_of(PyObject* const* items, size_t n) {
  Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i]));
  return tuple;
}

std::string_view utf8(PyObject* text);

// Texts compared as the interpreter compares them, code point by code
// point: any text compares like any other, one holding a lone surrogate too
// (which has no UTF-8 form, so `utf8` refuses it). Each argument must be a
// str; a subclass is read as the text it holds.
bool text_equal(PyObject* a, PyObject* b);
// <0, 0 or >0 as `a` sorts before, with or after `b` (Python's str order).
int text_compare(PyObject* a, PyObject* b);
// text.startswith(prefix)
bool text_starts_with(PyObject* text, PyObject* prefix);

namespace detail {

// Whether `length` characters of `a` from `a_at` on are those `b` begins with.
// Both are texts; they are read in place, whatever their storage widths.
inline bool same_characters(PyObject* a, Py_ssize_t a_at, PyObject* b, Py_ssize_t length) {
  const int a_kind = PyUnicode_KIND(a);
  const int b_kind = PyUnicode_KIND(b);
  const void* a_data = PyUnicode_DATA(a);
  const void* b_data = PyUnicode_DATA(b);
  if (a_kind == b_kind) {
    return std::memcmp(static_cast<const char*>(a_data) + a_at * a_kind, b_data,
                       static_cast<size_t>(length) * a_kind) == 0;
  }
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (PyUnicode_READ(a_kind, a_data, a_at + i) != PyUnicode_READ(b_kind, b_data, i)) return false;
  }
  return true;
}

// Equality of two texts.
inline bool texts_equal(PyObject* a, PyObject* b) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  return a == b || (length == PyUnicode_GET_LENGTH(b) && same_characters(a, 0, b, length));
}

}  // namespace detail
// text.rfind(character), -1 when it is absent.
Py_ssize_t text_rfind(PyObject* text, Py_UCS4 character);
// text[start:end] for 0 <= start; an end past the text stops at its end.
Ref text_slice(PyObject* text, Py_ssize_t start, Py_ssize_t end);

// Hash and equality of texts for C++ containers keyed by them (`TextMap`),
// with the interpreter's own str hash, cached in the text.
struct TextHash {
  size_t operator()(const Ref& text) const noexcept;
};
struct TextEqual {
  bool operator()(const Ref& a, const Ref& b) const noexcept { return detail::texts_equal(a.get(), b.get()); }
};
template <class Value>
using TextMap = std::unordered_map<Ref, Value, TextHash, TextEqual>;

// The same helpers for objects held as `Ref`s (or a mix): each takes what the
// body holds and forwards the borrowed pointers. When every argument is a
// raw pointer the declarations above are chosen, so both forms read alike.
inline const char* type_name(Borrowed obj) { return type_name(obj.get()); }
inline Ref getattr(Borrowed obj, Borrowed name) { return getattr(obj.get(), name.get()); }
inline Ref getattr(Borrowed obj, const char* name) { return getattr(obj.get(), name); }
inline Ref getattr_optional(Borrowed obj, Borrowed name) { return getattr_optional(obj.get(), name.get()); }
inline void setattr(Borrowed obj, Borrowed name, Borrowed value) { setattr(obj.get(), name.get(), value.get()); }
inline Ref call(Borrowed callable, std::initializer_list<Borrowed> args = {}) {
  detail::CallStack stack(nullptr, args);
  return check(PyObject_Vectorcall(callable.get(), stack.arguments(), stack.count() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr));
}
Ref call_kw(Borrowed callable, std::initializer_list<Borrowed> args,
            std::initializer_list<std::pair<const char*, Borrowed>> kwargs);
inline Ref call_method(Borrowed obj, Borrowed name, std::initializer_list<Borrowed> args = {}) {
  detail::CallStack stack(obj.get(), args);
  return check(PyObject_VectorcallMethod(name.get(), stack.with_front(),
                                         (stack.count() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline Ref dict_get(Borrowed dict, Borrowed key) { return dict_get(dict.get(), key.get()); }
inline std::pair<Ref, Ref> unpack_pair(Borrowed value) { return unpack_pair(value.get()); }
inline Ref text_of(Borrowed obj) { return text_of(obj.get()); }
Ref concat(std::initializer_list<Borrowed> parts);
inline bool truthy(Borrowed value) { return truthy(value.get()); }
inline std::string_view utf8(Borrowed text) { return utf8(text.get()); }

}  // namespace vl

namespace vl {

// A zeroed static type with its object header set, ready for its slots.
inline PyTypeObject static_type(const char* name, Py_ssize_t basicsize) {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  t.tp_name = name;
  t.tp_basicsize = basicsize;
  return t;
}

}  // namespace vl
