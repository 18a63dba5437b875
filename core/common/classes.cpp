/*
 * Builds Python classes from a ClassSpec the way a class statement would. build gets a namespace
 * from the metaclass's __prepare__ when it has one, fill_namespace fills it with module, qualname,
 * docstring, methods and extra attributes, and the metaclass is then called with the name, a
 * one-base tuple and that namespace.
 */
#include "common/classes.hpp"

namespace vl {

namespace {

void fill_namespace(PyObject* ns, PyObject* module, const ClassSpec& spec,
                    std::initializer_list<std::pair<const char*, PyObject*>> attributes) {
  Ref module_name = getattr(module, VL_ID("__name__"));
  check(PyObject_SetItem(ns, VL_ID("__module__"), module_name.get()));
  check(PyObject_SetItem(ns, VL_ID("__qualname__"), str(spec.name).get()));
  if (spec.doc) check(PyObject_SetItem(ns, VL_ID("__doc__"), str(spec.doc).get()));
  for (const FunctionSpec* method : spec.methods) {
    Ref function = make_function(*method, module);
    // Each method is stored under the function object's own __name__.
    check(PyObject_SetItem(ns, getattr(function.get(), VL_ID("__name__")).get(), function.get()));
  }
  // Extra attributes go in after the methods, so one sharing a method's name replaces it.
  for (const auto& [name, value] : attributes) check(PyObject_SetItem(ns, str(name).get(), value));
}

Ref build(PyObject* metaclass, PyObject* module, const ClassSpec& spec, PyObject* base,
          std::initializer_list<std::pair<const char*, PyObject*>> attributes) {
  Ref name = str(spec.name);
  Ref bases = check(PyTuple_Pack(1, base));
  Ref ns;
  if (Ref prepare = getattr_optional(metaclass, VL_ID("__prepare__"))) {
    ns = call(prepare.get(), {name.get(), bases.get()});
  } else {
    // Without __prepare__, a plain dict serves as the namespace.
    ns = check(PyDict_New());
  }
  fill_namespace(ns.get(), module, spec, attributes);
  return call(metaclass, {name.get(), bases.get(), ns.get()});
}

}  // namespace

Ref make_plain_class(PyObject* module, const ClassSpec& spec,
                     std::initializer_list<std::pair<const char*, PyObject*>> attributes) {
  return build(reinterpret_cast<PyObject*>(&PyType_Type), module, spec,
               reinterpret_cast<PyObject*>(&PyBaseObject_Type), attributes);
}

Ref make_subclass(PyObject* module, const ClassSpec& spec, PyObject* base,
                  std::initializer_list<std::pair<const char*, PyObject*>> attributes) {
  // Py_TYPE(base) is the base's metaclass, so its own class-creation hooks run.
  return build(reinterpret_cast<PyObject*>(Py_TYPE(base)), module, spec, base, attributes);
}

}  // namespace vl
