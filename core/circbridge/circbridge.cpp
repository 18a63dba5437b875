// Module `circbridge`: the one place the package takes the circuit-schema
// message types and the netlister from. It binds them directly at load, so
// a missing package fails the import of this module itself.
#include "common/module.hpp"

namespace {

using vl::Ref;

// `from <source> import <names>` as the interpreter runs it: the import
// (submodules named in the list included), then each name read from the
// module, falling back to an already imported submodule of that name; a name
// that is neither fails with the interpreter's own ImportError.
void from_import(PyObject* module, const char* source, std::initializer_list<const char*> names) {
  Ref fromlist = vl::check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, vl::str(name).release());
  Ref source_name = vl::str(source);
  PyObject* globals = vl::check_borrowed(PyModule_GetDict(module));
  Ref imported = vl::check(PyImport_ImportModuleLevelObject(source_name.get(), globals, nullptr, fromlist.get(), 0));

  for (const char* name : names) {
    Ref attribute = vl::str(name);
    PyObject* value = nullptr;
    vl::check(PyObject_GetOptionalAttr(imported.get(), attribute.get(), &value));
    Ref found = Ref::steal(value);
    if (!found) {
      Ref package = vl::getattr_optional(imported, VL_ID("__name__"));
      if (package && PyUnicode_Check(package.get())) {
        Ref full = vl::check(PyUnicode_FromFormat("%U.%U", package.get(), attribute.get()));
        found = Ref::steal(PyImport_GetModule(full.get()));
        if (!found && PyErr_Occurred()) vl::throw_error();
      }
    }
    if (!found) {
      Ref package = vl::getattr_optional(imported, VL_ID("__name__"));
      if (!package) package = Ref::borrow(source_name.get());
      Ref file = Ref::steal(PyModule_GetFilenameObject(imported.get()));
      if (!file) PyErr_Clear();
      Ref message = file && PyUnicode_Check(file.get())
                        ? vl::check(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attribute.get(),
                                                         package.get(), file.get()))
                        : vl::check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                         attribute.get(), package.get()));
      PyErr_SetImportError(message.get(), package.get(), file ? file.get() : nullptr);
      vl::throw_error();
    }
    vl::set_global(module, name, found);
  }
}

void exec_circbridge(PyObject* module) {
  from_import(module, "vlsir.circuit_pb2",
              {"Connection", "ConnectionTarget", "Instance", "Module", "Package", "Port", "Signal"});
  from_import(module, "vlsir.utils_pb2", {"Param", "Reference"});
  from_import(module, "vlsirtools", {"netlist"});
  vl::set_all(module, {});
}

}  // namespace

VL_MODULE(circbridge, "The imports from vlsirtools.", exec_circbridge)
