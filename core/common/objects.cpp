#include "common/objects.hpp"

#include <vector>

namespace vl {

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
  std::vector<PyObject*> stack;
  stack.reserve(1 + args.size() + kwargs.size());
  stack.push_back(nullptr);
  for (PyObject* a : args) stack.push_back(a);
  Ref names = check(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
  Py_ssize_t i = 0;
  for (const auto& [name, value] : kwargs) {
    PyTuple_SET_ITEM(names.get(), i++, check(PyUnicode_InternFromString(name)).release());
    stack.push_back(value);
  }
  return check(PyObject_Vectorcall(callable, stack.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwargs.size() ? names.get() : nullptr));
}

std::string_view utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw_error();
  return {data, static_cast<size_t>(size)};
}

}  // namespace vl
