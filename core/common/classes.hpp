// Classes the system defines: plain classes (base `object`, metaclass
// `type`) and subclasses of a Python class made through that class's
// metaclass, so that they are exactly what a class statement would give.
#pragma once

#include "common/function.hpp"

#include <initializer_list>
#include <utility>

namespace vl {

struct ClassSpec {
  const char* name;  // also the qualname: the system's classes are module-level
  const char* doc;   // nullptr: no docstring
  std::initializer_list<const FunctionSpec*> methods;  // in definition order
};

// type(name, (object,), namespace) with __module__, __qualname__, __doc__
// and the methods as function objects.
Ref make_plain_class(PyObject* module, const ClassSpec& spec,
                     std::initializer_list<std::pair<const char*, PyObject*>> attributes = {});

// metaclass(name, (base,), namespace), with the namespace prepared by the
// metaclass's __prepare__, as a class statement does.
Ref make_subclass(PyObject* module, const ClassSpec& spec, PyObject* base,
                  std::initializer_list<std::pair<const char*, PyObject*>> attributes = {});

}  // namespace vl
