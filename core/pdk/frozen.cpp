// The base PDK: the configured PDK as its package builds it, without the
// project's additions. In a project that is itself a PDK it is the active PDK;
// otherwise it is a second build, frozen: dict attributes become frozendicts,
// list attributes tuples, and its class FrozenPdk refuses every assignment.
#include "common/classes.hpp"
#include "pdk/pdk.hpp"

namespace pdk {

namespace {

using vl::Args;
using vl::FunctionObject;
using vl::FunctionSpec;
using vl::Param;
using vl::Ref;
using vl::Type;

// ---------------------------------------------------------------------------
// FrozenPdk

Ref refuse_modification(FunctionObject*, const Args&) {
  vl::raise(PyExc_AttributeError, "Frozen PDK cannot be modified.");
}

constexpr Param setattr_params[] = {
    {"self"},
    {.name = "name", .type = Type::Str, .annotation = "str"},
    {.name = "value", .annotation = "Any"},
};
constexpr FunctionSpec setattr_spec{"__setattr__", "FrozenPdk.__setattr__", nullptr, setattr_params,
                                    refuse_modification, nullptr, "None"};

constexpr Param delattr_params[] = {{"self"}, {.name = "name", .type = Type::Str, .annotation = "str"}};
constexpr FunctionSpec delattr_spec{"__delattr__", "FrozenPdk.__delattr__", nullptr, delattr_params,
                                    refuse_modification, nullptr, "None"};

// ---------------------------------------------------------------------------
// get_base_pdk

// The value an attribute of the frozen PDK holds: dicts (subclasses too) as
// frozendicts, lists as tuples, anything else unchanged. Only the top level.
Ref frozen_value(PyObject* module, PyObject* value) {
  if (PyDict_Check(value)) return vl::call_global(module, VL_ID("frozendict"), {value});
  if (PyList_Check(value)) return vl::check(PySequence_Tuple(value));
  return Ref::borrow(value);
}

// Converts every attribute of `pdk.__dict__` at once, then switches its class.
void freeze(PyObject* module, PyObject* pdk) {
  Ref attributes = vl::getattr(pdk, VL_ID("__dict__"));
  Ref items = vl::check(PySequence_List(vl::call_method(attributes, VL_ID("items")).get()));
  Ref frozen = vl::check(PyDict_New());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    // `__dict__` may be any mapping: its items need not be 2-tuples.
    auto [name, attribute] = vl::unpack_pair(PyList_GET_ITEM(items.get(), i));
    Ref value = frozen_value(module, attribute.get());
    vl::check(PyDict_SetItem(frozen.get(), name.get(), value.get()));
  }
  vl::call_method(attributes, VL_ID("update"), {frozen});
  vl::setattr(pdk, VL_ID("__class__"), vl::global(module, VL_ID("FrozenPdk")));
}

Ref get_base_pdk(PyObject* module, const Args&) {
  Ref builder = vl::global(module, VL_ID("_get_pdk"));
  Ref pdk = vl::call(builder);
  Ref settings = vl::global(module, VL_ID("settings"));
  if (vl::truthy(vl::call_method(settings, VL_ID("is_a_pdk")))) return pdk;
  Ref base = vl::call(vl::getattr(builder, VL_ID("__wrapped__")));
  // The active PDK itself is never frozen: a build that hands it out again
  // is frozen as a shallow copy.
  if (base.is(pdk.get())) base = vl::call_global(module, VL_ID("copy"), {pdk});
  freeze(module, base.get());
  // Building may have activated another PDK; the active one is ours.
  vl::call_method(pdk, VL_ID("activate"));
  Ref name = vl::getattr(base, VL_ID("name"));
  vl::log(module, VL_ID("debug"), log_text(VL_ID("Froze base PDK: "), name));
  return base;
}

constexpr vl::ModuleFunction get_base_pdk_def{"get_base_pdk", nullptr, {}, get_base_pdk, "ql.Pdk | FrozenPdk"};

}  // namespace

void add_get_base_pdk(PyObject* module) { vl::add_function<get_base_pdk_def>(module); }

void add_frozen_pdk_class(PyObject* module) {
  Ref pdk_class = vl::getattr(vl::global(module, VL_ID("ql")), VL_ID("Pdk"));
  Ref frozen = vl::make_subclass(
      module, {"FrozenPdk", "A frozen PDK that prevents modification of its attributes.", {&setattr_spec, &delattr_spec}},
      pdk_class.get());
  vl::set_global(module, "FrozenPdk", frozen);
}

}  // namespace pdk
