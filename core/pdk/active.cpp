// The active PDK: get_pdk, its call-once builder _get_pdk, and the
// deprecated activate_pdk_by_name.
#include "common/errors.hpp"
#include "pdk/pdk.hpp"

namespace pdk {

namespace {

using vl::Args;
using vl::Param;
using vl::Ref;
using vl::Type;

// ---------------------------------------------------------------------------
// get_pdk

Ref get_pdk(PyObject* module, const Args&) {
  // The base PDK comes first: on the first call it builds (and caches) the
  // active PDK too, and freezes a second build of it.
  vl::call_global(module, VL_ID("get_base_pdk"));
  Ref pdk = vl::call_global(module, VL_ID("_get_pdk"));
  vl::call_method(pdk, VL_ID("activate"));
  Ref name = vl::getattr(pdk, VL_ID("name"));
  vl::log(module, VL_ID("debug"), log_text(VL_ID("Activated PDK: "), name));
  return pdk;
}

constexpr vl::ModuleFunction get_pdk_def{"get_pdk",
                                         "Import a PDK by name.\n"
                                         "\n"
                                         "Returns:\n"
                                         "    ql.Pdk: The imported PDK object.\n"
                                         "\n"
                                         "Raises:\n"
                                         "    ImportError: If the specified PDK cannot be found.\n",
                                         {}, get_pdk, "ql.Pdk"};

// ---------------------------------------------------------------------------
// _get_pdk: builds the PDK the settings name. Not cached here: the module
// binds it wrapped with functools.cache, and the base PDK calls this
// undecorated builder (`_get_pdk.__wrapped__`) for a second, independent build.

bool is_generic_name(PyObject* lowered) {
  return vl::check(PyObject_RichCompareBool(lowered, VL_ID("generic"), Py_EQ)) ||
         vl::check(PyObject_RichCompareBool(lowered, VL_ID("qpdk"), Py_EQ));
}

bool is_loaded(PyObject* modules, PyObject* name) { return vl::check(PySequence_Contains(modules, name)) == 1; }

// The layout library's generic PDK, built anew (never the library's cached one).
Ref build_generic_pdk(PyObject* module, PyObject* lowered_name) {
  const bool generic = vl::check(PyObject_RichCompareBool(lowered_name, VL_ID("generic"), Py_EQ));
  PyObject* library = generic ? VL_ID("quillet.generic_tech") : VL_ID("quillet.qpdk");
  Ref importlib = vl::global(module, VL_ID("importlib"));
  Ref modules = vl::getattr(vl::global(module, VL_ID("sys")), VL_ID("modules"));
  const bool was_loaded = is_loaded(modules.get(), library);
  Ref tech = vl::call_method(importlib, VL_ID("import_module"), {library});
  if (was_loaded) tech = vl::call_method(importlib, VL_ID("reload"), {tech});
  Ref cached_builder = vl::getattr(tech, VL_ID("get_generic_pdk"));
  return vl::call(vl::getattr(cached_builder, VL_ID("__wrapped__")));
}

// The `PDK` of the package the settings name. A package imported before is
// reloaded, and so is its `.pdk` submodule when that is loaded; the
// submodule's PDK then wins.
Ref build_named_pdk(PyObject* module, PyObject* pdk_name) {
  Ref importlib = vl::global(module, VL_ID("importlib"));
  Ref modules = vl::getattr(vl::global(module, VL_ID("sys")), VL_ID("modules"));
  const bool was_loaded = is_loaded(modules.get(), pdk_name);
  Ref package = vl::call_method(importlib, VL_ID("import_module"), {pdk_name});
  Ref submodule;
  if (was_loaded) {
    package = vl::call_method(importlib, VL_ID("reload"), {package});
    Ref submodule_name = vl::check(PyUnicode_Concat(pdk_name, VL_ID(".pdk")));
    if (is_loaded(modules.get(), submodule_name.get())) {
      Ref loaded = vl::check(PyObject_GetItem(modules.get(), submodule_name.get()));
      submodule = vl::call_method(importlib, VL_ID("reload"), {loaded});
    }
  }
  if (submodule) {
    if (Ref pdk = vl::getattr_optional(submodule, VL_ID("PDK"))) return pdk;
  }
  Ref pdk = vl::getattr_optional(package, VL_ID("PDK"));
  if (!pdk) {
    // The settings may name the package with any object the import accepted.
    Ref shown = PyUnicode_Check(pdk_name) ? Ref::borrow(pdk_name) : vl::check(PyObject_Str(pdk_name));
    vl::raise(PyExc_ImportError, "Module '%U' does not expose a PDK in its __init__.py.", shown.get());
  }
  return pdk;
}

Ref build_pdk(PyObject* module, const Args&) {
  Ref settings = vl::global(module, VL_ID("settings"));
  Ref pdk_name = vl::call_method(settings, VL_ID("get_pdk_name"));
  Ref project_name = vl::call_method(settings, VL_ID("get_project_name"));
  Ref lowered_pdk = vl::call_method(pdk_name, VL_ID("lower"));
  Ref lowered_project = vl::call_method(project_name, VL_ID("lower"));
  // A project that is itself named like a generic PDK imports its own package.
  if (is_generic_name(lowered_pdk.get()) && !is_generic_name(lowered_project.get())) {
    return build_generic_pdk(module, lowered_pdk.get());
  }
  return build_named_pdk(module, pdk_name.get());
}

constexpr vl::ModuleFunction build_pdk_def{"_get_pdk", nullptr, {}, build_pdk, "ql.Pdk"};

// ---------------------------------------------------------------------------
// activate_pdk_by_name

constexpr Param activate_params[] = {{.name = "name", .type = Type::Str, .annotation = "str"}};

Ref activate_pdk_by_name(PyObject* module, const Args& args) {
  PyObject* name = args[0];
  Ref settings = vl::global(module, VL_ID("settings"));
  Ref pdk_name = vl::call_method(settings, VL_ID("get_pdk_name"));
  Ref message = vl::str("activate_pdk_by_name is deprecated, use get_pdk() instead. ");
  if (!vl::check(PyObject_RichCompareBool(pdk_name.get(), name, Py_EQ))) {
    Ref extra = vl::check(PyUnicode_FromFormat(
        "The given 'name' argument '%U' will be ignored. Using '%S' instead (as configured in 'pyproject.toml').",
        name, pdk_name.get()));
    message = vl::check(PyUnicode_Concat(message.get(), extra.get()));
  }
  vl::warn(PyExc_DeprecationWarning, message);  // blames our caller
  return vl::call_global(module, VL_ID("get_pdk"));
}

constexpr vl::ModuleFunction activate_def{"activate_pdk_by_name",
                                          "Activate a PDK by name (deprecated).\n"
                                          "\n"
                                          "Args:\n"
                                          "    name: Name of the PDK to activate. (deprecated, will be ignored)\n"
                                          "\n"
                                          "Returns:\n"
                                          "    ql.Pdk: The activated PDK object.\n",
                                          activate_params, activate_pdk_by_name, "ql.Pdk"};

}  // namespace

void add_get_pdk(PyObject* module) { vl::add_function<get_pdk_def>(module); }
void add_activate_pdk_by_name(PyObject* module) { vl::add_function<activate_def>(module); }
void add_cached_builder(PyObject* module) { vl::add_function<build_pdk_def>(module); }

}  // namespace pdk
