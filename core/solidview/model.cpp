// The records of the 3D export: parsed layouts, PDK layer properties and the
// viewer's part tree, made as real data classes, and the enumeration Output.
#include "solidview/solidview.hpp"

#include <vector>

namespace solidview {

namespace {

// Each entry becomes one string annotation and, when value is set, one class attribute. The
// vector's order is the field order, and so the order of the generated `__init__` parameters.
struct FieldDef {
  const char* name;
  const char* annotation;
  // The class attribute dataclasses reads: nothing (required), a plain
  // default or a `field(...)` object.
  Ref value;
};

// Calls the module's `field` global, imported from dataclasses when the module runs, with keyword
// arguments only.
Ref field_object(PyObject* module, std::initializer_list<std::pair<const char*, Borrowed>> kwargs) {
  return kw_call(vl::global(module, VL_ID("field")), kwargs);
}

// Builds a class whose `__annotations__` are plain strings and sets the defaults on it. It then
// passes the class through the module's `dataclass` global, binds the result under spec.name and
// returns it. dataclasses does not evaluate string annotations, so a name such as "References" may
// be bound only later.
Ref make_dataclass(PyObject* module, const vl::ClassSpec& spec, Borrowed base, const std::vector<FieldDef>& fields) {
  Ref annotations = new_dict();
  for (const FieldDef& f : fields) {
    vl::check(PyDict_SetItem(annotations.get(), vl::str(f.name).get(), vl::str(f.annotation).get()));
  }
  // The class makers take borrowed pointers only.
  Ref cls = base.get() ? vl::make_subclass(module, spec, base.get(), {{"__annotations__", annotations.get()}})
                       : vl::make_plain_class(module, spec, {{"__annotations__", annotations.get()}});
  // An empty value leaves the field required. Defaults must be class attributes before the
  // decorator runs, because that is where dataclasses reads them.
  for (const FieldDef& f : fields) {
    if (f.value) vl::check(PyObject_SetAttrString(cls.get(), f.name, f.value.get()));
  }
  Ref made = vl::call(vl::global(module, VL_ID("dataclass")), {cls});
  vl::set_global(module, spec.name, made);
  return made;
}

// Builds `origin[args...]`; for example, generic(t_tuple(), {float, float}) gives tuple[float,
// float]. PyTuple_SET_ITEM steals a reference, hence Py_NewRef on each borrowed argument.
Ref generic(PyObject* origin, std::initializer_list<Borrowed> args) {
  Ref items = vl::check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (Borrowed a : args) PyTuple_SET_ITEM(items.get(), i++, Py_NewRef(a.get()));
  return vl::check(Py_GenericAlias(origin, items.get()));
}

// Borrowed pointers to the built-in type objects, which live as long as the interpreter.
PyObject* t_float() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }
PyObject* t_int() { return reinterpret_cast<PyObject*>(&PyLong_Type); }
PyObject* t_str() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }
PyObject* t_list() { return reinterpret_cast<PyObject*>(&PyList_Type); }
PyObject* t_tuple() { return reinterpret_cast<PyObject*>(&PyTuple_Type); }
PyObject* t_dict() { return reinterpret_cast<PyObject*>(&PyDict_Type); }

// ---------------------------------------------------------------------------
// PdkLayer text form: Class(name='WG', thickness= 0.22, zmin=  0.0, color='#ff0000')

constexpr Param self_params[] = {{"self"}};

// Builds `ClassName(key=value, ...)` from the instance's `__dict__` in insertion order, so
// attributes set after construction show up as well. Floats use the format spec "5.3", which means
// width 5 and at most 3 significant digits: 0.22 gives " 0.22" and 0.0 gives "  0.0". Every other
// value uses repr, so 'WG' keeps its quotes and an int thickness of 1 stays "1".
Ref pdk_layer_repr(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  Ref cls_name = vl::getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), VL_ID("__name__"));
  Ref attributes = vl::getattr(self, VL_ID("__dict__"));
  Ref items = list_of(vl::call_method(attributes, VL_ID("items")));
  Ref pieces = new_list();
  Ref spec = vl::str("5.3");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    auto [key, value] = unpack_pair(PyList_GET_ITEM(items.get(), i));
    Ref text = PyFloat_Check(value.get()) ? vl::check(PyObject_Format(value.get(), spec.get()))
                                          : vl::check(PyObject_Repr(value.get()));
    append(pieces, vl::check(PyUnicode_FromFormat("%S=%U", key.get(), text.get())));
  }
  Ref body = vl::check(PyUnicode_Join(vl::str(", ").get(), pieces.get()));
  return vl::check(PyUnicode_FromFormat("%U(%U)", cls_name.get(), body.get()));
}

// Goes through the `__repr__` lookup so that a subclass override is used. A non-str result raises
// instead of being returned.
Ref pdk_layer_str(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  Ref text = vl::call_method(self, VL_ID("__repr__"));
  if (!PyUnicode_Check(text.get())) vl::raise_result_type("str", text);
  return text;
}

// Both methods are on the class before the dataclass decorator runs, and the decorator does not
// replace a `__repr__` that the class itself defines.
const FunctionSpec pdk_layer_repr_spec{"__repr__", "PdkLayer.__repr__", nullptr, self_params, pdk_layer_repr};
const FunctionSpec pdk_layer_str_spec{"__str__", "PdkLayer.__str__", nullptr, self_params, pdk_layer_str};

// default factory of Shape.matrices: a new empty float32 array
Ref empty_matrices(FunctionObject* fn, const Args&) {
  // np is looked up in the function's module on every call. Each call returns a new (0,)-shaped
  // float32 array, so Shape instances never share one.
  Ref np = vl::global(fn, VL_ID("np"));
  Ref array = vl::getattr(np, VL_ID("array"));
  Ref float32 = vl::getattr(np, VL_ID("float32"));
  return vl::call_kw(array, {new_list()}, {{"dtype", float32}});
}

const FunctionSpec empty_matrices_spec{"<lambda>", "Shape.<lambda>", nullptr, std::span<const Param>(), empty_matrices};

}  // namespace

// The three helpers give field(default_factory=c), the same with kw_only=True, and
// field(default=v, kw_only=True). A factory is needed for lists and dicts, which dataclasses
// refuses as plain defaults.
void add_data_model(PyObject* module) {
  PyObject* list_type = t_list();
  PyObject* dict_type = t_dict();
  auto factory = [&](Borrowed callable) { return field_object(module, {{"default_factory", callable}}); };
  auto kw_factory = [&](Borrowed callable) {
    return field_object(module, {{"default_factory", callable}, {"kw_only", Py_True}});
  };
  auto kw_default = [&](Borrowed value) { return field_object(module, {{"default", value}, {"kw_only", Py_True}}); };

  // Type aliases.
  Ref point = generic(t_tuple(), {t_float(), t_float()});
  // Polygon is list[tuple[float, float]], and both Polygons and Instances are list of that.
  vl::set_global(module, "Point", point);
  Ref polygon = generic(t_list(), {point});
  vl::set_global(module, "Polygon", polygon);
  vl::set_global(module, "Polygons", generic(t_list(), {polygon}));
  vl::set_global(module, "Instances", generic(t_list(), {polygon}));
  Ref polygon_ref = generic(t_list(), {t_int()});
  vl::set_global(module, "PolygonRef", polygon_ref);
  Ref layer_spec = generic(t_tuple(), {t_int(), t_int()});
  vl::set_global(module, "LayerSpec", layer_spec);
  // LayerMap maps an int to an (int, int) pair, and ReverseLayerMap is its inverse.
  vl::set_global(module, "LayerMap", generic(t_dict(), {t_int(), layer_spec}));
  vl::set_global(module, "ReverseLayerMap", generic(t_dict(), {layer_spec, t_int()}));
  // LayerId and WebColor are plain str, not new types.
  vl::set_global(module, "LayerId", t_str());
  vl::set_global(module, "LayerPolygons", generic(t_dict(), {t_str(), polygon_ref}));
  vl::set_global(module, "WebColor", t_str());
  Ref row = generic(t_tuple(), {t_float(), t_float(), t_float()});
  // Two rows of three floats.
  vl::set_global(module, "TransMatrix", generic(t_tuple(), {row, row}));
  {
    // npt.NDArray[np.float32]: numpy is loaded here, by design.
    Ref nd_array = vl::getattr(vl::global(module, VL_ID("npt")), VL_ID("NDArray"));
    Ref float32 = vl::getattr(vl::global(module, VL_ID("np")), VL_ID("float32"));
    vl::set_global(module, "FlattenedTransMatrices", vl::check(PyObject_GetItem(nd_array.get(), float32.get())));
  }

  // Only cell_index and name are required. Each Cell gets its own dict and list.
  Ref cell = make_dataclass(module, {"Cell", nullptr, {}}, nullptr,
                            {{"cell_index", "int", {}},
                             {"name", "str", {}},
                             {"polygons", "LayerPolygons", factory(dict_type)},
                             {"references", "References", factory(list_type)}});
  vl::set_global(module, "Cells", generic(t_list(), {cell}));

  // Reference subclasses Cell and inherits its four fields first. Because Cell ends with defaulted
  // fields, both new fields need defaults, or the decorator raises TypeError. The 0 can be shared
  // because ints are immutable.
  Ref reference = make_dataclass(module, {"Reference", nullptr, {}}, cell,
                                 {{"trans_count", "int", vl::check(PyLong_FromLong(0))},
                                  {"trans", "list[KTrans]", factory(list_type)}});
  vl::set_global(module, "References", generic(t_list(), {reference}));

  // Every field is required and positional, in the order listed.
  make_dataclass(module, {"ParsedCells", nullptr, {}}, nullptr,
                 {{"instances", "Instances", {}}, {"layer_map", "LayerMap", {}}, {"cells", "Cells", {}}});
  make_dataclass(module, {"ParsedLayers", nullptr, {}}, nullptr,
                 {{"instances", "Instances", {}},
                  {"layer_map", "LayerMap", {}},
                  {"layers", "list[dict[LayerId, Cell | Reference]]", {}}});
  make_dataclass(module, {"PdkLayer", nullptr, {&pdk_layer_repr_spec, &pdk_layer_str_spec}}, nullptr,
                 {{"name", "str", {}}, {"thickness", "float", {}}, {"zmin", "float", {}}, {"color", "str", {}}});

  vl::set_global(module, "Position", generic(t_tuple(), {t_float(), t_float(), t_float()}));
  vl::set_global(module, "Quaternion", generic(t_tuple(), {t_float(), t_float(), t_float(), t_float()}));

  // A tuple is immutable, so this one default object can be shared by every PartBase instance.
  Ref loc_default = vl::check(Py_BuildValue("((ddd)(dddd))", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0));
  // version takes the module's VERSION as it stands at this point, which is why the module sets it
  // before calling add_data_model.
  Ref part_base = make_dataclass(module, {"PartBase", nullptr, {}}, nullptr,
                                 {{"name", "str", {}},
                                  {"id", "str", {}},
                                  {"version", "str", vl::global(module, VL_ID("VERSION"))},
                                  {"loc", "tuple[Position, Quaternion]", loc_default}});

  // Bound to the module, so the factory's `np` lookup resolves in the module's globals.
  Ref matrices_factory = vl::make_function(empty_matrices_spec, module);
  Ref shape = make_dataclass(module, {"Shape", nullptr, {}}, nullptr,
                             {{"refs", "list[int]", {}},
                              {"height", "float", {}},
                              {"matrices", "FlattenedTransMatrices", factory(matrices_factory)}});

  Ref state_default = vl::check(Py_BuildValue("(ii)", 1, 1));
  // PartBase ends with defaulted fields, so the required shape and color must be keyword-only. A
  // field(kw_only=True) with no default is a required keyword argument that may follow defaulted
  // ones.
  make_dataclass(module, {"Part", nullptr, {}}, part_base,
                 {{"shape", "Shape", field_object(module, {{"kw_only", Py_True}})},
                  {"color", "WebColor", field_object(module, {{"kw_only", Py_True}})},
                  {"renderback", "bool", kw_default(Py_False)},
                  {"state", "tuple[int, int]", kw_default(state_default)},
                  {"type", "str", kw_default(vl::str("polygon"))},
                  {"subtype", "str", kw_default(vl::str("solid"))}});
  // Each Parts gets its own child list, passed by keyword.
  Ref parts = make_dataclass(module, {"Parts", nullptr, {}}, part_base,
                             {{"parts", "list[Part | Parts]", kw_factory(list_type)}});
  // ViewerData inherits every field of PartBase and Parts. Its format defaults to the module's
  // FORMAT as set before this call.
  make_dataclass(module, {"ViewerData", nullptr, {}}, parts,
                 {{"format", "str", kw_default(vl::global(module, VL_ID("FORMAT")))},
                  {"instances", "list[FlattenedTransMatrices]", kw_factory(list_type)}});
  (void)shape;
}

// Uses Enum's functional form, so CELL and LAYER get the values 1 and 2. module and qualname are
// set because the caller's frame cannot supply them, and pickling needs them to find the class
// again.
void add_output(PyObject* module) {
  Ref enum_type = vl::global(module, VL_ID("Enum"));
  Ref names = vl::check(Py_BuildValue("[ss]", "CELL", "LAYER"));
  Ref module_name = vl::getattr(module, VL_ID("__name__"));
  Ref output = vl::call_kw(enum_type, {vl::str("Output"), names},
                           {{"module", module_name}, {"qualname", vl::str("Output")}});
  vl::set_global(module, "Output", output);
}

}  // namespace solidview
