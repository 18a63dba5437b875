#include "common/objects.hpp"

#include <algorithm>
#include <vector>

namespace vl {

namespace {

template <class Args, class Kwargs>
Ref call_with_keywords(PyObject* callable, const Args& args, const Kwargs& kwargs) {
  std::vector<PyObject*> stack;
  stack.reserve(1 + args.size() + kwargs.size());
  stack.push_back(nullptr);
  for (const auto& a : args) stack.push_back(detail::pointer_of(a));
  Ref names = check(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
  Py_ssize_t i = 0;
  for (const auto& [name, value] : kwargs) {
    PyTuple_SET_ITEM(names.get(), i++, check(PyUnicode_InternFromString(name)).release());
    stack.push_back(detail::pointer_of(value));
  }
  return check(PyObject_Vectorcall(callable, stack.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwargs.size() ? names.get() : nullptr));
}

// One new text of the parts' total length, each part copied in once.
template <class Parts>
Ref joined(const Parts& parts) {
  Py_ssize_t length = 0;
  Py_UCS4 widest = 0;
  for (const auto& part : parts) {
    PyObject* text = detail::pointer_of(part);
    if (!PyUnicode_Check(text)) {
      raise(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(text)->tp_name);
    }
    if (PyUnicode_GET_LENGTH(text) > PY_SSIZE_T_MAX - length) raise(PyExc_OverflowError, "strings are too large to concat");
    length += PyUnicode_GET_LENGTH(text);
    widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(text));
  }
  Ref joined_text = check(PyUnicode_New(length, widest));
  Py_ssize_t at = 0;
  for (const auto& part : parts) {
    PyObject* text = detail::pointer_of(part);
    if (PyUnicode_CopyCharacters(joined_text.get(), at, text, 0, PyUnicode_GET_LENGTH(text)) < 0) throw_error();
    at += PyUnicode_GET_LENGTH(text);
  }
  return joined_text;
}

}  // namespace

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
  return call_with_keywords(callable, args, kwargs);
}

Ref call_kw(Borrowed callable, std::initializer_list<Borrowed> args,
            std::initializer_list<std::pair<const char*, Borrowed>> kwargs) {
  return call_with_keywords(callable.get(), args, kwargs);
}

Ref concat(std::initializer_list<PyObject*> parts) { return joined(parts); }
Ref concat(std::initializer_list<Borrowed> parts) { return joined(parts); }


int text_compare(PyObject* a, PyObject* b) {
  const int order = PyUnicode_Compare(a, b);
  if (order == -1 && PyErr_Occurred()) throw_error();  // not two texts
  return order;
}


namespace {

// The C API's character-level text functions trust their argument to be a str.
void require_text(PyObject* text) {
  if (!PyUnicode_Check(text)) raise(PyExc_TypeError, "must be str, not %.200s", Py_TYPE(text)->tp_name);
}

}  // namespace

// A text is kept in the narrowest storage that holds its characters, so two
// equal texts of one length are read alike; no conversion, no UTF-8 form.
bool text_equal(PyObject* a, PyObject* b) {
  require_text(a);
  require_text(b);
  return detail::texts_equal(a, b);
}

bool text_starts_with(PyObject* text, PyObject* prefix) {
  require_text(text);
  require_text(prefix);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(prefix);
  return length <= PyUnicode_GET_LENGTH(text) && detail::same_characters(text, 0, prefix, length);
}

Py_ssize_t text_rfind(PyObject* text, Py_UCS4 character) {
  require_text(text);
  const Py_ssize_t found = PyUnicode_FindChar(text, character, 0, PyUnicode_GET_LENGTH(text), -1);
  if (found == -2) throw_error();
  return found;
}

Ref text_slice(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
  require_text(text);
  return check(PyUnicode_Substring(text, start, end));
}

size_t TextHash::operator()(const Ref& text) const noexcept {
  // str's own hash, whatever a subclass defines: it never fails on a str.
  return static_cast<size_t>(PyUnicode_Type.tp_hash(text.get()));
}

std::string_view utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw_error();
  return {data, static_cast<size_t>(size)};
}

std::pair<Ref, Ref> unpack_pair(PyObject* item) {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
    return {Ref::borrow(PyTuple_GET_ITEM(item, 0)), Ref::borrow(PyTuple_GET_ITEM(item, 1))};
  }
  Ref iterator = Ref::steal(PyObject_GetIter(item));
  if (!iterator) {
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(item)->tp_name);
  }
  Ref values[2];
  for (int i = 0; i < 2; ++i) {
    values[i] = Ref::steal(PyIter_Next(iterator.get()));
    if (!values[i]) {
      if (PyErr_Occurred()) throw_error();
      raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    }
  }
  if (Ref extra = Ref::steal(PyIter_Next(iterator.get()))) {
    raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw_error();
  return {std::move(values[0]), std::move(values[1])};
}

}  // namespace vl
